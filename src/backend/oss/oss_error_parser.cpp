#include "backend/oss/oss_error_parser.h"

#include "backend/xml_error_failure.h"
#include "common/crypto.h"

std::optional<Failure> oss_error_failure(const http::Call&, const http::Response& response) {
  // An error answer without a body (to a HEAD) carries its error document
  // base64-encoded in x-oss-err.
  const std::string* encoded = response.status >= 300 && response.body.empty() ? response.header("x-oss-err") : nullptr;
  const auto document = encoded ? crypto::base64_decode(*encoded) : std::nullopt;
  if (!document) return xml_error_failure(OSS_SERVER, "x-oss-request-id", response);
  http::Response with_body = response;
  with_body.body = *document;
  return xml_error_failure(OSS_SERVER, "x-oss-request-id", with_body);
}
