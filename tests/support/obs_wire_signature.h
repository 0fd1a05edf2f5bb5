#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "support/oss_wire_signature.h"

// The native OBS header signature ("OBS <ak>:<signature>") as the service
// checks it: from the request as it arrived (method, the bucket and key it
// was addressed to, query and headers as received). Written apart from the
// client's signer, so that the two cannot share a mistake; tests/signers
// pins it to the official SDK's signatures.
namespace obs_wire {

// The query parameters that the signature covers, by lower-case name.
inline bool signs(const std::string& name) {
  static const std::set<std::string> names = {
      "acl", "append", "cors", "delete", "lifecycle", "location", "logging", "metadata", "partnumber", "policy",
      "position", "replication", "response-cache-control", "response-content-disposition",
      "response-content-encoding", "response-content-language", "response-content-type", "response-expires",
      "restore", "storageclass", "tagging", "uploadid", "uploads", "versionid", "versioning", "versions", "website"};
  return names.count(cos_wire::lowered(name)) > 0;
}

inline std::string signature(const oss_wire::Arrived& r, const std::string& secret_key) {
  std::map<std::string, std::string> obs_headers;
  for (const auto& [name, value] : r.headers) {
    const std::string lower = cos_wire::lowered(name);
    if (lower.rfind("x-obs-", 0) != 0) continue;
    auto& joined = obs_headers[lower];
    joined += (joined.empty() ? "" : ",") + oss_wire::trimmed(value);
  }
  const std::string date = obs_headers.count("x-obs-date") ? "" : oss_wire::header(r.headers, "date").value_or("");
  std::string to_sign = r.method + "\n" + oss_wire::header(r.headers, "content-md5").value_or("") + "\n" +
                        oss_wire::header(r.headers, "content-type").value_or("") + "\n" + date + "\n";
  for (const auto& [name, value] : obs_headers) to_sign += name + ":" + value + "\n";
  // (encoded text to order by, raw text to sign)
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [name, value] : r.query)
    if (signs(name))
      params.emplace_back(cos_wire::encode(name) + "=" + cos_wire::encode(value), value.empty() ? name : name + "=" + value);
  std::sort(params.begin(), params.end());
  to_sign += oss_wire::encode_path(oss_wire::resource(r));
  for (size_t i = 0; i < params.size(); ++i) to_sign += (i == 0 ? "?" : "&") + params[i].second;
  return crypto::base64(crypto::hmac_sha1(secret_key, to_sign));
}

inline bool verifies(const std::string& authorization, const oss_wire::Arrived& r, const std::string& access_key,
                     const std::string& secret_key) {
  return authorization == "OBS " + access_key + ":" + signature(r, secret_key);
}

}  // namespace obs_wire
