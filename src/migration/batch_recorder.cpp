/*
 * Appends a finished batch's failures and inconsistencies to their record files, then moves the
 * worker's resume marker. A failed append is logged and sets a flag that holds back later markers
 * too.
 */
#include "migration/batch_recorder.h"

#include "common/failures.h"
#include "common/log.h"
#include "migration/breakpoint.h"
#include "migration/failure_records.h"

bool BatchRecorder::record(const std::vector<std::string>& keys, const ErrorEntries& failures,
                           const ErrorEntries& inconsistent, pid_t worker) {
  bool written = true;
  if (settings_.record_failures && !failures.empty())
    written = append(records::migration_failure_file(settings_.src_type, settings_.file_suffix), failures);
  // The append stands left of && so that this list is still written when the failures could not
  // be.
  if (settings_.record_inconsistent && !inconsistent.empty())
    written = append(records::inconsistent_file(settings_.file_suffix), inconsistent) && written;
  if (!written) lost_ = true;
  if (worker > 0 && settings_.breakpoints && !lost_) {
    // A marker error leaves the result unchanged: the records are already written, and an older or
    // empty marker only makes a resume start earlier.
    try {
      breakpoint::write_agent_marker(settings_.scheduler_pid, worker, keys);
    } catch (const std::exception& e) {
      LOG_ERROR("Failed to record breakpoint information, error msg: " + failure_args(e).repr());
    }
  }
  return written;
}

bool BatchRecorder::append(const std::string& path, const ErrorEntries& entries) {
  try {
    records::append_records(path, entries);
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("Fail to record " + std::to_string(entries.size()) + " objects in " + path +
              ", error msg: " + failure_args(e).repr());
    return false;
  }
}
