#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 for the S3 protocol. Knows only canonical
// requests and keys, nothing of HTTP or of the S3 API.
namespace sigv4 {

inline constexpr const char* UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - _ . ~);
// "/" is kept when `keep_slash` (object key paths).
std::string uri_encode(std::string_view text, bool keep_slash);

std::string sha256_hex(std::string_view data);

// "20240501T102030Z" for `t` (UTC).
std::string amz_date(std::time_t t);

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

struct Request {
  std::string method;
  std::string canonical_uri;  // already encoded path, e.g. "/bucket/a%20b"
  Pairs query;                // raw (unencoded) names and values
  Pairs headers;              // names in any case; host must be among them
  std::string payload_hash;   // hex SHA-256 of the body or UNSIGNED_PAYLOAD
};

// The same request without copies of its parts, for signing on the way out.
struct RequestView {
  std::string_view method;
  std::string_view canonical_uri;
  const Pairs& query;
  const Pairs& headers;
  std::string_view payload_hash;
  RequestView(std::string_view method, std::string_view canonical_uri, const Pairs& query, const Pairs& headers,
              std::string_view payload_hash)
      : method(method), canonical_uri(canonical_uri), query(query), headers(headers), payload_hash(payload_hash) {}
  explicit RequestView(const Request& r) : RequestView(r.method, r.canonical_uri, r.query, r.headers, r.payload_hash) {}
};

// The canonical query string: encoded names and values sorted by name.
std::string canonical_query(const Pairs& query);

// Returns the Authorization header value for `request` sent at `amz_date`.
// Every header of `request.headers` is signed.
std::string authorization(const RequestView& request, const Credentials& creds, const std::string& amz_date,
                          const std::string& region, const std::string& service = "s3");
inline std::string authorization(const Request& request, const Credentials& creds, const std::string& amz_date,
                                 const std::string& region, const std::string& service = "s3") {
  return authorization(RequestView(request), creds, amz_date, region, service);
}

// Intermediate texts, exposed for tests against reference signers.
std::string canonical_request(const RequestView& request, std::string* signed_headers = nullptr);
inline std::string canonical_request(const Request& request, std::string* signed_headers = nullptr) {
  return canonical_request(RequestView(request), signed_headers);
}
std::string string_to_sign(const std::string& canonical_request, const std::string& amz_date,
                           const std::string& region, const std::string& service);

}  // namespace sigv4
