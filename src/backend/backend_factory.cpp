/*
 * Chooses the backend class for each side of a migration. The source side is driven by a table
 * whose rows pair type texts with a maker. The availability check and the source factory share one
 * lookup over it, so a type reported as available can also be made. The destination side has no
 * choice to make and builds one fixed class.
 */
#include "backend/backend_factory.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "backend/cos/cos_service.h"
#include "common/failures.h"
#include "backend/obs/obs_service.h"
#include "backend/oss/oss_service.h"
#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "backend/s3/uvs_service.h"

namespace {

using Maker = std::function<std::shared_ptr<SourceBackend>(const std::string& access_key, const std::string& secret_key,
                                                  const std::string& bucket, const std::string& endpoint)>;

// One row per source service this build can read: the srcType texts that
// name it and how to make its backend. A new service is one more row.
struct SourceRow {
  std::vector<std::string> types;
  Maker make;
};

// Each instantiation yields a stateless lambda, so a row needs only the service class, which must
// take the four strings in this order.
template <class Service>
Maker maker() {
  return [](const std::string& ak, const std::string& sk, const std::string& bucket, const std::string& endpoint) {
    return std::make_shared<Service>(ak, sk, bucket, endpoint);
  };
}

const std::vector<SourceRow>& source_rows() {
  // An absent or empty srcType means S3.
  static const std::vector<SourceRow> rows = {
      {{"", "S3", "JRS"}, maker<S3_Service>()},
      {{"UVS"}, maker<UVS_Service>()},
      {{"OSS"}, maker<OSS_Service>()},
      {{"COS"}, maker<COS_Service>()},
      {{"OBS"}, maker<OBS_Service>()},
  };
  return rows;
}

// Compares texts exactly, case included, so "S3" matches and "s3" does not. The returned pointer
// stays valid because the table is a function-local static that is never changed.
const SourceRow* find_row(const std::string& type) {
  for (const auto& row : source_rows())
    if (std::find(row.types.begin(), row.types.end(), type) != row.types.end()) return &row;
  return nullptr;
}

}  // namespace

bool is_available_source_type(const std::string& type) { return find_row(type) != nullptr; }

std::shared_ptr<SourceBackend> make_source_backend(const std::string& type, const std::string& access_key,
                                          const std::string& secret_key, const std::string& bucket,
                                          const std::string& endpoint) {
  const SourceRow* row = find_row(type);
  // Must come before the call below, which dereferences the row.
  if (!row) throw Failure("the source type does not support now, src type: " + type);
  return row->make(access_key, secret_key, bucket, endpoint);
}

std::shared_ptr<DestinationBackend> make_destination_backend(const std::string& access_key,
                                                             const std::string& secret_key, const std::string& bucket,
                                                             const std::string& endpoint) {
  return std::make_shared<NUV_Service>(access_key, secret_key, bucket, endpoint);
}
