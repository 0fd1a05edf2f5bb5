#include "backend/backend_factory.h"

#include "backend/failures.h"
#include "backend/s3/s3_service.h"
#include "backend/s3/uvs_service.h"

bool is_available_source_type(const std::string& type) {
  return type.empty() || type == "S3" || type == "JRS" || type == "UVS";
}

std::shared_ptr<Base> make_source_backend(const std::string& type, const std::string& access_key,
                                          const std::string& secret_key, const std::string& bucket,
                                          const std::string& endpoint) {
  if (type == "UVS") return std::make_shared<UVS_Service>(access_key, secret_key, bucket, endpoint);
  if (type.empty() || type == "S3" || type == "JRS")
    return std::make_shared<S3_Service>(access_key, secret_key, bucket, endpoint);
  throw Failure("the source type does not support now, src type: " + type);
}
