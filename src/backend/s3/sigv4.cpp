#include "backend/s3/sigv4.h"

#include <vector>

#include "backend/http/rest_client.h"
#include "backend/request_to_sign.h"
#include "backend/v4_signing_key.h"
#include "common/crypto.h"

namespace sigv4 {

namespace {

// Appends `v` as its value is signed: trimmed, inner runs of blanks folded
// to one.
void append_canonical_value(std::string& out, std::string_view v) {
  bool started = false;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = started;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    started = true;
    out += c;
  }
}

struct NamedValue {
  std::string name;  // lower case
  const std::string* value;
};

// The request's headers with lower-case names, sorted by name; a name sent
// more than once keeps its values in the order sent. The storage is the
// thread's, kept between calls so that signing a request allocates little.
const std::vector<const NamedValue*>& sorted_headers(const Pairs& headers) {
  thread_local std::vector<NamedValue> named;
  thread_local std::vector<const NamedValue*> order;
  if (named.size() < headers.size()) named.resize(headers.size());
  order.clear();
  for (size_t i = 0; i < headers.size(); ++i) {
    NamedValue& h = named[i];
    h.name.assign(headers[i].first);
    signing::lower_in_place(h.name);
    h.value = &headers[i].second;
    // Insertion keeps equal names in the order sent; requests carry few headers.
    size_t at = order.size();
    order.push_back(&h);
    for (; at > 0 && h.name < order[at - 1]->name; --at) order[at] = order[at - 1];
    order[at] = &h;
  }
  return order;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) { return signing::percent_encode(text, keep_slash); }

std::string sha256_hex(std::string_view data) { return crypto::sha256_hex(data); }

std::string amz_date(std::time_t t) { return signing::compact_date(t); }

std::string canonical_query(const Pairs& query) { return http::query_string(query); }

std::string canonical_request(const RequestView& request, std::string* signed_headers_out) {
  const std::vector<const NamedValue*>& headers = sorted_headers(request.headers);
  const std::string query = canonical_query(request.query);
  size_t header_bytes = 0;
  for (const NamedValue* h : headers) header_bytes += 2 * h->name.size() + h->value->size() + 3;
  std::string out;
  out.reserve(request.method.size() + request.canonical_uri.size() + query.size() + header_bytes +
              request.payload_hash.size() + 8);
  out.append(request.method).append(1, '\n').append(request.canonical_uri).append(1, '\n').append(query);
  out.append(1, '\n');
  // The values of a name sent more than once are joined by "," in the order
  // sent; no comma goes before the first value that is not empty.
  std::string signed_headers;
  for (size_t i = 0; i < headers.size();) {
    const std::string& name = headers[i]->name;
    out.append(name).append(1, ':');
    const size_t value_start = out.size();
    append_canonical_value(out, *headers[i]->value);
    size_t next = i + 1;
    for (; next < headers.size() && headers[next]->name == name; ++next) {
      if (out.size() != value_start) out += ',';
      append_canonical_value(out, *headers[next]->value);
    }
    out += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
    i = next;
  }
  out.append(1, '\n').append(signed_headers).append(1, '\n').append(request.payload_hash);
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
  std::string out;
  out.reserve(96 + creds.access_key.size() + region.size() + service.size() + signed_headers.size() +
              signature.size());
  out.append("AWS4-HMAC-SHA256 Credential=").append(creds.access_key).append(1, '/').append(day).append(1, '/');
  out.append(region).append(1, '/').append(service).append("/aws4_request, SignedHeaders=").append(signed_headers);
  out.append(", Signature=").append(signature);
  return out;
}

}  // namespace sigv4
