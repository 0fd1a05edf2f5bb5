/*
 * Computes the Authorization value of a request from its method, bucket, key, query and headers,
 * without sending or changing anything. For V1 the canonical resource goes into the string to
 * sign, which is signed directly with the secret key. For V4 the canonical request is hashed into
 * the string to sign, and the signing key is derived from the secret, the day and the region. The
 * date headers must be in the request beforehand, because the signing functions read the date from
 * there and not from a clock.
 */
#include "backend/oss/oss_signer.h"

#include <algorithm>
#include <map>
#include <set>

#include "backend/v4_signing_key.h"
#include "common/crypto.h"

namespace oss_signer {

namespace {

const char* const kOssHeaderPrefix = "x-oss-";

// The sub-resources the service puts into a V1 signature; any other query
// parameter is left out of it.
const std::set<std::string, std::less<>>& signed_subresources() {
  // Built once, on the first call, and only read afterwards, so threads can share it.
  // `std::less<>` allows a lookup by string_view without building a string; the names are matched
  // with their case.
  static const std::set<std::string, std::less<>> names = {
      "acl", "append", "bucketInfo", "callback", "callback-var", "cname", "comp", "cors", "delete",
      "encryption", "endTime", "img", "lifecycle", "live", "location", "logging", "objectMeta", "partNumber",
      "policy", "position", "qos", "qosInfo", "referer", "replication", "replicationLocation",
      "replicationProgress", "requestPayment", "response-cache-control", "response-content-disposition",
      "response-content-encoding", "response-content-language", "response-content-type", "response-expires",
      "restore", "security-token", "sequential", "startTime", "stat", "status", "style", "styleName", "symlink",
      "tagging", "udf", "udfApplication", "udfApplicationLog", "udfId", "udfImage", "udfImageDesc", "udfName",
      "uploadId", "uploads", "versionId", "versioning", "versions", "vod", "website", "x-oss-process",
      "x-oss-request-payer", "x-oss-traffic-limit"};
  return names;
}

// The host of an endpoint given as [scheme://]host[:port][/...].
std::string endpoint_host(std::string_view endpoint) {
  if (const auto scheme = endpoint.find("://"); scheme != std::string_view::npos) endpoint.remove_prefix(scheme + 3);
  endpoint = endpoint.substr(0, endpoint.find('/'));
  endpoint = endpoint.substr(0, endpoint.find(':'));
  return signing::lower(endpoint);
}

std::vector<std::string> labels_of(const std::string& host) {
  std::vector<std::string> labels;
  size_t start = 0;
  // `<=` keeps an empty last label, so "a.b." gives "a", "b" and "", and an empty host gives one
  // empty label.
  while (start <= host.size()) {
    const size_t dot = std::min(host.find('.', start), host.size());
    labels.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

// The resource path the canonical forms start from: "/bucket/key", "/bucket/" or "/".
std::string resource_path(const signing::Request& request) {
  return "/" + (request.bucket.empty() ? std::string() : request.bucket + "/") + request.key;
}

// x-oss- headers lower-cased with trimmed values, sorted by name.
std::map<std::string, std::string> oss_headers(const signing::Pairs& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string key = signing::lower(name);
    // A repeated header keeps its last value, the same choice that `signing::header_value` makes.
    if (key.starts_with(kOssHeaderPrefix)) out[key] = signing::trim(value);
  }
  return out;
}

// Used for both the string to sign and the Credential field, which must name the same scope.
std::string scope(const std::string& day, const std::string& region) {
  return day + "/" + region + "/oss/aliyun_v4_request";
}

// Additional headers are named lower-case, once each, sorted; those that are
// signed anyway are left out of the list.
std::vector<std::string> fixed_additional_headers(const std::vector<std::string>& names) {
  std::set<std::string> fixed;
  for (const auto& name : names) {
    std::string key = signing::lower(name);
    if (key != "content-type" && key != "content-md5" && !key.starts_with(kOssHeaderPrefix)) fixed.insert(key);
  }
  return {fixed.begin(), fixed.end()};
}

std::string joined(const std::vector<std::string>& names, char separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

std::string v4_canonical_query(const signing::Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : query) {
    encoded.emplace_back(signing::percent_encode(k, false), signing::percent_encode(v, false));
  }
  // Sorted after encoding, since encoding can change the order: raw "a-b" comes before "a/b", but
  // "a%2Fb" comes before "a-b".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += v.empty() ? k : k + "=" + v;
  }
  return out;
}

}  // namespace

std::optional<std::string> region_from_endpoint(std::string_view endpoint) {
  const std::vector<std::string> labels = labels_of(endpoint_host(endpoint));
  const size_t n = labels.size();
  // The count is tested first, so that the indexes counted back from `n` cannot wrap around.
  if (n < 3 || labels[n - 2] != "aliyuncs" || labels[n - 1] != "com") return std::nullopt;
  std::string region;
  if (labels[n - 3].starts_with("oss-")) {
    // "oss-cn-hangzhou-internal" loses the 4 characters of "oss-" and then the 9 of "-internal",
    // leaving "cn-hangzhou".
    region = labels[n - 3].substr(4);
    if (region.ends_with("-internal")) region.resize(region.size() - 9);
  } else if (labels[n - 3] == "oss" && n >= 4) {
    region = labels[n - 4];  // the dual-stack form <region>.oss.aliyuncs.com
  }
  // The region is still empty for a host of neither form, such as "oss.aliyuncs.com".
  // "oss-accelerate.aliyuncs.com" gives "accelerate", which must not be signed as a region.
  if (region.empty() || region.starts_with("accelerate") || region == "rg-china-mainland") return std::nullopt;
  return region;
}

std::string v1_date(std::time_t t) { return signing::http_date(t); }
std::string v4_date(std::time_t t) { return signing::compact_date(t); }

bool is_signed_subresource(std::string_view name) { return signed_subresources().contains(name); }

// For bucket "b", key "k" and the query uploadId=7, prefix=x and a bare acl, the result is
// "/b/k?acl&uploadId=7": prefix is dropped and the rest sorted.
std::string canonical_resource_v1(const signing::Request& request) {
  std::vector<std::pair<std::string, std::string>> subresources;
  for (const auto& [name, value] : request.query) {
    if (is_signed_subresource(name)) subresources.emplace_back(name, value);
  }
  std::sort(subresources.begin(), subresources.end());
  std::string out = resource_path(request);
  char separator = '?';
  for (const auto& [name, value] : subresources) {
    out += separator + name + (value.empty() ? "" : "=" + value);
    separator = '&';
  }
  return out;
}

std::string string_to_sign_v1(const signing::Request& request) {
  const auto& h = request.headers;
  const auto date = signing::header_value(h, "x-oss-date");
  // A missing Content-MD5 or Content-Type still leaves its empty line, because the fields are told
  // apart by position. A GET with neither starts with "GET", two empty lines and the date.
  std::string out = request.method + "\n" + signing::header_value(h, "content-md5").value_or("") + "\n" +
                    signing::header_value(h, "content-type").value_or("") + "\n" +
                    (date ? *date : signing::header_value(h, "date").value_or("")) + "\n";
  for (const auto& [name, value] : oss_headers(h)) out += name + ":" + value + "\n";
  return out + canonical_resource_v1(request);
}

std::string authorization_v1(const signing::Request& request, const signing::Credentials& creds) {
  return "OSS " + creds.access_key + ":" +
         crypto::base64(crypto::hmac_sha1(creds.secret_key, string_to_sign_v1(request)));
}

std::string canonical_request_v4(const signing::Request& request, const std::vector<std::string>& additional_headers) {
  const std::vector<std::string> additional = fixed_additional_headers(additional_headers);
  std::set<std::string> signed_names(additional.begin(), additional.end());
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : request.headers) {
    std::string key = signing::lower(name);
    if (key == "content-type" || key == "content-md5" || key.starts_with(kOssHeaderPrefix)) signed_names.insert(key);
    // Every header is stored here, but only those in `signed_names` are written below. A name
    // passed in `additional_headers` should therefore be a header of the request, as an absent one
    // is signed with an empty value.
    values[key] = signing::trim(value);
  }
  std::string canonical_headers;
  for (const auto& name : signed_names) canonical_headers += name + ":" + values[name] + "\n";
  // Each header line ends with its own newline, so the one added after them makes a blank line
  // before the additional names. The path is encoded with its slashes kept: key "a b/c" in bucket
  // "b" gives "/b/a%20b/c".
  return request.method + "\n" + signing::percent_encode(resource_path(request), true) + "\n" +
         v4_canonical_query(request.query) + "\n" + canonical_headers + "\n" + joined(additional, ';') +
         "\n" + signing::header_value(request.headers, "x-oss-content-sha256").value_or(UNSIGNED_PAYLOAD);
}

std::string string_to_sign_v4(const std::string& canonical_request, const std::string& date,
                              const std::string& region) {
  // The scope takes only the day, the first 8 characters: "20261215T220326Z" gives "20261215".
  return "OSS4-HMAC-SHA256\n" + date + "\n" + scope(date.substr(0, 8), region) + "\n" +
         crypto::sha256_hex(canonical_request);
}

std::string authorization_v4(const signing::Request& request, const signing::Credentials& creds,
                             const std::string& region, const std::vector<std::string>& additional_headers) {
  // Normalized by the same function as in `canonical_request_v4`, so the names sent in
  // AdditionalHeaders are exactly those that were signed.
  const std::vector<std::string> additional = fixed_additional_headers(additional_headers);
  const std::string date = signing::header_value(request.headers, "x-oss-date").value_or("");
  // The same day must go into the signing key and the scope, so both take it from the request's
  // x-oss-date.
  const std::string day = date.substr(0, 8);
  const std::string to_sign = string_to_sign_v4(canonical_request_v4(request, additional_headers), date, region);
  const std::string& key =
      signing::v4_signing_key("aliyun_v4", creds.secret_key, day, region, "oss", "aliyun_v4_request");
  return "OSS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + scope(day, region) + "," +
         (additional.empty() ? "" : "AdditionalHeaders=" + joined(additional, ';') + ",") +
         "Signature=" + crypto::hex(crypto::hmac_sha256(key, to_sign));
}

}  // namespace oss_signer
