#include "backend/s3/sigv4.h"

#include <map>

#include "backend/http/rest_client.h"
#include "backend/request_to_sign.h"
#include "common/crypto.h"

namespace sigv4 {

namespace {

// The signing key changes once a day; each thread keeps the last one it made.
const std::string& signing_key(const std::string& secret, const std::string& day, const std::string& region,
                               const std::string& service) {
  thread_local std::string cached_for;
  thread_local std::string cached_key;
  const std::string id = secret + '\n' + day + '\n' + region + '\n' + service;
  if (id != cached_for) {
    cached_key = crypto::hmac_sha256(
        crypto::hmac_sha256(crypto::hmac_sha256(crypto::hmac_sha256("AWS4" + secret, day), region), service),
        "aws4_request");
    cached_for = id;
  }
  return cached_key;
}

// Header values are signed trimmed, with inner runs of blanks folded to one.
std::string canonical_value(const std::string& v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) { return signing::percent_encode(text, keep_slash); }

std::string sha256_hex(std::string_view data) { return crypto::sha256_hex(data); }

std::string amz_date(std::time_t t) { return signing::compact_date(t); }

std::string canonical_query(const Pairs& query) { return http::query_string(query); }

std::string canonical_request(const Request& request, std::string* signed_headers_out) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    auto& slot = headers[signing::lower(name)];
    slot = slot.empty() ? canonical_value(value) : slot + "," + canonical_value(value);
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  if (signed_headers_out) *signed_headers_out = signed_headers;
  return request.method + "\n" + request.canonical_uri + "\n" + canonical_query(request.query) + "\n" +
         canonical_headers + "\n" + signed_headers + "\n" + request.payload_hash;
}

std::string string_to_sign(const std::string& canonical, const std::string& date, const std::string& region,
                           const std::string& service) {
  const std::string scope = date.substr(0, 8) + "/" + region + "/" + service + "/aws4_request";
  return "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(canonical);
}

std::string authorization(const Request& request, const Credentials& creds, const std::string& date,
                          const std::string& region, const std::string& service) {
  std::string signed_headers;
  const std::string canonical = canonical_request(request, &signed_headers);
  const std::string to_sign = string_to_sign(canonical, date, region, service);
  const std::string day = date.substr(0, 8);
  const std::string signature =
      crypto::hex(crypto::hmac_sha256(signing_key(creds.secret_key, day, region, service), to_sign));
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + day + "/" + region + "/" + service +
         "/aws4_request, SignedHeaders=" + signed_headers + ", Signature=" + signature;
}

}  // namespace sigv4
