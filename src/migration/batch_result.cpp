/*
 * Merges one batch result into another, with the other's list entries placed after those already
 * held.
 */
#include "migration/batch_result.h"

// `o` must be a different object, since vector::insert may not take its range from the vector
// being grown.
BatchResult& BatchResult::operator+=(const BatchResult& o) {
  ignore_nums += o.ignore_nums;
  migration_nums += o.migration_nums;
  migration_size += o.migration_size;
  migration_objs_list.insert(migration_objs_list.end(), o.migration_objs_list.begin(), o.migration_objs_list.end());
  migration_failed_objs.insert(migration_failed_objs.end(), o.migration_failed_objs.begin(),
                               o.migration_failed_objs.end());
  inconsistent_objs.insert(inconsistent_objs.end(), o.inconsistent_objs.begin(), o.inconsistent_objs.end());
  return *this;
}
