#include "backend/oss/oss_error_parser.h"

#include <openssl/evp.h>

#include "backend/xml_error_failure.h"

namespace {

// The bytes of a base64 text; nullopt when it is none.
std::optional<std::string> base64_decoded(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

std::optional<Failure> oss_error_failure(const http::Call&, const http::Response& response) {
  // An error answer without a body (to a HEAD) carries its error document
  // base64-encoded in x-oss-err.
  const std::string* encoded = response.status >= 300 && response.body.empty() ? response.header("x-oss-err") : nullptr;
  const auto document = encoded ? base64_decoded(*encoded) : std::nullopt;
  if (!document) return xml_error_failure(OSS_SERVER, "x-oss-request-id", response);
  http::Response with_body = response;
  with_body.body = *document;
  return xml_error_failure(OSS_SERVER, "x-oss-request-id", with_body);
}
