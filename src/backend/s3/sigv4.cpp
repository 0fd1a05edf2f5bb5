#include "backend/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace sigv4 {

namespace {

std::string hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

// SHA-256 fetched once: OpenSSL 3 looks a digest up under a lock on every
// one-shot call otherwise.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The signing key changes once a day; each thread keeps the last one it made.
const std::string& signing_key(const std::string& secret, const std::string& day, const std::string& region,
                               const std::string& service) {
  thread_local std::string cached_for;
  thread_local std::string cached_key;
  const std::string id = secret + '\n' + day + '\n' + region + '\n' + service;
  if (id != cached_for) {
    cached_key = hmac(hmac(hmac(hmac("AWS4" + secret, day), region), service), "aws4_request");
    cached_for = id;
  }
  return cached_key;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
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

std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, sha256(), nullptr);
  return hex(digest, len);
}

std::string amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_query(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string canonical_request(const Request& request, std::string* signed_headers_out) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    auto& slot = headers[lower(name)];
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
  const std::string raw = hmac(signing_key(creds.secret_key, day, region, service), to_sign);
  const std::string signature = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + day + "/" + region + "/" + service +
         "/aws4_request, SignedHeaders=" + signed_headers + ", Signature=" + signature;
}

}  // namespace sigv4
