#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "support/cos_wire_signature.h"

// The two OSS header signatures as the service checks them: from the
// request as it arrived (method, the bucket and key it was addressed to,
// query and headers as received). Written apart from the client's signer,
// so that the two cannot share a mistake; tests/signers pins it to the
// official SDK's signatures.
namespace oss_wire {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Arrived {
  std::string method;
  std::string bucket;  // from the host name or the path's first segment; empty for the service
  std::string key;     // decoded
  Pairs query;         // decoded
  Pairs headers;       // as received, Authorization left out
};

inline std::optional<std::string> header(const Pairs& headers, const std::string& lower_name) {
  for (const auto& [name, value] : headers)
    if (cos_wire::lowered(name) == lower_name) return value;
  return std::nullopt;
}

inline std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

inline std::string resource(const Arrived& r) {
  return "/" + (r.bucket.empty() ? std::string() : r.bucket + "/") + r.key;
}

// x-oss- headers by lower-case name, values trimmed.
inline std::map<std::string, std::string> oss_headers(const Pairs& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers)
    if (cos_wire::lowered(name).rfind("x-oss-", 0) == 0) out[cos_wire::lowered(name)] = trimmed(value);
  return out;
}

// The query parameters that V1 signs.
inline bool v1_signs(const std::string& name) {
  static const std::set<std::string> names = {
      "acl", "append", "bucketInfo", "comp", "cors", "delete", "lifecycle", "location", "logging", "objectMeta",
      "partNumber", "position", "referer", "response-cache-control", "response-content-disposition",
      "response-content-encoding", "response-content-language", "response-content-type", "response-expires",
      "restore", "security-token", "stat", "symlink", "tagging", "uploadId", "uploads", "versionId", "versioning",
      "versions", "website", "x-oss-process"};
  return names.count(name) > 0;
}

inline std::string v1_signature(const Arrived& r, const std::string& secret_key) {
  const Pairs& h = r.headers;
  std::string to_sign = r.method + "\n" + header(h, "content-md5").value_or("") + "\n" +
                        header(h, "content-type").value_or("") + "\n" +
                        header(h, "x-oss-date").value_or(header(h, "date").value_or("")) + "\n";
  for (const auto& [name, value] : oss_headers(h)) to_sign += name + ":" + value + "\n";
  Pairs signed_params;
  for (const auto& pair : r.query)
    if (v1_signs(pair.first)) signed_params.push_back(pair);
  std::sort(signed_params.begin(), signed_params.end());
  to_sign += resource(r);
  for (size_t i = 0; i < signed_params.size(); ++i)
    to_sign += (i == 0 ? "?" : "&") + signed_params[i].first +
               (signed_params[i].second.empty() ? "" : "=" + signed_params[i].second);
  return crypto::base64(crypto::hmac_sha1(secret_key, to_sign));
}

// "/" kept, everything else but unreserved characters percent-encoded.
inline std::string encode_path(const std::string& path) {
  std::string out;
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    out += cos_wire::encode(path.substr(start, slash - start));
    if (slash < path.size()) out += '/';
    start = slash + 1;
  }
  return out;
}

// The value of "Name=value" among the comma-separated fields of a V4
// Authorization (after the algorithm).
inline std::optional<std::string> v4_field(const std::string& authorization, const std::string& name) {
  const auto at = authorization.find(name + "=");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + name.size() + 1;
  return authorization.substr(start, authorization.find(',', start) - start);
}

inline std::string v4_signature(const Arrived& r, const std::string& secret_key, const std::string& day,
                                const std::string& region, const std::vector<std::string>& additional) {
  Pairs encoded;
  for (const auto& [name, value] : r.query) encoded.emplace_back(cos_wire::encode(name), cos_wire::encode(value));
  std::sort(encoded.begin(), encoded.end());
  std::string query;
  for (const auto& [name, value] : encoded) query += (query.empty() ? "" : "&") + name + (value.empty() ? "" : "=" + value);
  std::map<std::string, std::string> signed_headers = oss_headers(r.headers);
  for (const char* name : {"content-type", "content-md5"})
    if (const auto value = header(r.headers, name)) signed_headers[name] = trimmed(*value);
  std::string additional_list;
  for (const auto& name : additional) {
    signed_headers[name] = trimmed(header(r.headers, name).value_or(""));
    additional_list += (additional_list.empty() ? "" : ";") + name;
  }
  std::string canonical_headers;
  for (const auto& [name, value] : signed_headers) canonical_headers += name + ":" + value + "\n";
  const std::string canonical = r.method + "\n" + encode_path(resource(r)) + "\n" + query + "\n" + canonical_headers +
                                "\n" + additional_list + "\n" +
                                header(r.headers, "x-oss-content-sha256").value_or("UNSIGNED-PAYLOAD");
  const std::string scope = day + "/" + region + "/oss/aliyun_v4_request";
  const std::string to_sign = "OSS4-HMAC-SHA256\n" + header(r.headers, "x-oss-date").value_or("") + "\n" + scope +
                              "\n" + crypto::sha256_hex(canonical);
  std::string key = crypto::hmac_sha256("aliyun_v4" + secret_key, day);
  for (const char* part : {region.c_str(), "oss", "aliyun_v4_request"}) key = crypto::hmac_sha256(key, part);
  return crypto::hex(crypto::hmac_sha256(key, to_sign));
}

// Whether `authorization` ("OSS <ak>:<sig>" or "OSS4-HMAC-SHA256 ...") signs
// the request with the key pair; V4 must name `region` and a date whose day
// its x-oss-date has.
inline bool verifies(const std::string& authorization, const Arrived& r, const std::string& access_key,
                     const std::string& secret_key, const std::string& region) {
  if (authorization.rfind("OSS ", 0) == 0)
    return authorization == "OSS " + access_key + ":" + v1_signature(r, secret_key);
  if (authorization.rfind("OSS4-HMAC-SHA256 ", 0) != 0) return false;
  const auto credential = v4_field(authorization, "Credential");
  const auto signature = v4_field(authorization, "Signature");
  const std::string date = header(r.headers, "x-oss-date").value_or("");
  if (!credential || !signature || date.size() < 8) return false;
  const std::string day = date.substr(0, 8);
  if (*credential != access_key + "/" + day + "/" + region + "/oss/aliyun_v4_request") return false;
  std::vector<std::string> additional;
  if (const auto list = v4_field(authorization, "AdditionalHeaders")) {
    for (size_t start = 0; start < list->size();) {
      const size_t semi = std::min(list->find(';', start), list->size());
      additional.push_back(list->substr(start, semi - start));
      start = semi + 1;
    }
  }
  return *signature == v4_signature(r, secret_key, day, region, additional);
}

}  // namespace oss_wire
