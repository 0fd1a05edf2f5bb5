#include "backend/oss/oss_error_parser.h"

#include "backend/xml_error_failure.h"

std::optional<Failure> oss_error_failure(const http::Call&, const http::Response& response) {
  return xml_error_failure(OSS_SERVER, "x-oss-request-id", response);
}
