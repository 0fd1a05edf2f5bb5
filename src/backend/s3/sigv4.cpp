#include "backend/s3/sigv4.h"

#include <algorithm>

#include "backend/http/rest_client.h"
#include "backend/request_to_sign.h"
#include "backend/v4_signing_key.h"
#include "common/crypto.h"

namespace sigv4 {

namespace {

// Header values are signed trimmed, with inner runs of blanks folded to one.
std::string canonical_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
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

std::string canonical_request(const RequestView& request, std::string* signed_headers_out) {
  // Names lower-cased and sorted; the values of a name sent more than once
  // joined by "," in the order sent.
  Pairs headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) headers.emplace_back(signing::lower(name), canonical_value(value));
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  canonical_headers.reserve(512);
  for (size_t i = 0; i < headers.size();) {
    const std::string& name = headers[i].first;
    std::string& value = headers[i].second;
    size_t next = i + 1;
    for (; next < headers.size() && headers[next].first == name; ++next) {
      if (value.empty()) {
        value = std::move(headers[next].second);
      } else {
        value += ',';
        value += headers[next].second;
      }
    }
    canonical_headers.append(name).append(1, ':').append(value).append(1, '\n');
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
    i = next;
  }
  const std::string query = canonical_query(request.query);
  std::string out;
  out.reserve(request.method.size() + request.canonical_uri.size() + query.size() + canonical_headers.size() +
              2 * signed_headers.size() + request.payload_hash.size() + 8);
  out.append(request.method).append(1, '\n').append(request.canonical_uri).append(1, '\n').append(query);
  out.append(1, '\n').append(canonical_headers).append(1, '\n').append(signed_headers).append(1, '\n');
  out.append(request.payload_hash);
  if (signed_headers_out) *signed_headers_out = std::move(signed_headers);
  return out;
}

std::string string_to_sign(const std::string& canonical, const std::string& date, const std::string& region,
                           const std::string& service) {
  const std::string digest = sha256_hex(canonical);
  std::string out;
  out.reserve(64 + date.size() + region.size() + service.size() + digest.size());
  out.append("AWS4-HMAC-SHA256\n").append(date).append(1, '\n');
  out.append(std::string_view(date).substr(0, 8)).append(1, '/').append(region).append(1, '/').append(service);
  out.append("/aws4_request\n").append(digest);
  return out;
}

std::string authorization(const RequestView& request, const Credentials& creds, const std::string& date,
                          const std::string& region, const std::string& service) {
  std::string signed_headers;
  const std::string canonical = canonical_request(request, &signed_headers);
  const std::string to_sign = string_to_sign(canonical, date, region, service);
  const std::string day = date.substr(0, 8);
  const std::string& key = signing::v4_signing_key("AWS4", creds.secret_key, day, region, service, "aws4_request");
  const std::string signature = crypto::hex(crypto::hmac_sha256(key, to_sign));
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + day + "/" + region + "/" + service +
         "/aws4_request, SignedHeaders=" + signed_headers + ", Signature=" + signature;
}

}  // namespace sigv4
