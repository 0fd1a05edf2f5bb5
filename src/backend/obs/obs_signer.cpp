/*
 * Computes the Authorization value of an OBS request from its method, headers, bucket, key and
 * query. authorization() signs the text made by string_to_sign(), which ends with the output of
 * canonical_resource(), which in turn picks query parameters through is_signed_subresource(). The
 * service builds the same text from the request it receives, so a difference in a single byte, be
 * it order, case or separator, makes the signatures disagree.
 */
#include "backend/obs/obs_signer.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "common/crypto.h"

namespace obs_signer {

namespace {

// The sub-resources the service signs, lower-cased.
const std::set<std::string, std::less<>>& signed_subresources() {
  // Entries must be lower-case: the lookup lower-cases the name it is given, so an entry with a
  // capital would never match.
  static const std::set<std::string, std::less<>> names = {
      "acl", "append", "attname", "backtosource", "bucketstatus", "cors", "customdomain", "delete", "deletebucket",
      "directcoldaccess", "encryption", "inventory", "length", "lifecycle", "location", "logging", "metadata",
      "mirrorbacktosource", "modify", "name", "notification", "object-lock", "obsalias", "obsbucketalias",
      "obscompresspolicy", "obsworkflowtriggerpolicy", "partnumber", "policy", "policystatus", "position",
      "publicaccessblock", "quota", "rename", "replication", "requestpayment", "response-cache-control",
      "response-content-disposition", "response-content-encoding", "response-content-language",
      "response-content-type", "response-expires", "restore", "retention", "storageclass", "storageinfo",
      "storagepolicy", "tagging", "torrent", "truncate", "uploadid", "uploads", "versionid", "versioning", "versions",
      "website", "x-image-process", "x-image-save-bucket", "x-image-save-object", "x-obs-security-token",
      "x-oss-process", "x-workflow-execution-state", "x-workflow-execution-type", "x-workflow-graph-name",
      "x-workflow-limit", "x-workflow-next-marker", "x-workflow-prefix", "x-workflow-start",
      "x-workflow-template-name"};
  return names;
}

// The slash after the bucket is written even without a key, so a request on bucket b signs "/b/";
// with neither bucket nor key the path is "/".
std::string encoded_path(const signing::Request& request) {
  const std::string path = "/" + (request.bucket.empty() ? std::string() : request.bucket + "/") + request.key;
  return signing::percent_encode(path, true);
}

}  // namespace

bool is_signed_subresource(std::string_view name) { return signed_subresources().contains(signing::lower(name)); }

std::string canonical_resource(const signing::Request& request) {
  // (encoded "name=value" text to order by, raw text to sign)
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [name, value] : request.query) {
    if (!is_signed_subresource(name)) continue;
    // The two texts differ on purpose. An empty acl sorts as "acl=" but is signed as "acl", and
    // names keep their own case: uploadId=7 and partNumber=2 end up as "?partNumber=2&uploadId=7".
    items.emplace_back(signing::percent_encode(name, true) + "=" + signing::percent_encode(value, true),
                       value.empty() ? name : name + "=" + value);
  }
  std::sort(items.begin(), items.end());
  std::string out = encoded_path(request);
  char separator = '?';
  for (const auto& item : items) {
    out += separator + item.second;
    separator = '&';
  }
  return out;
}

std::string string_to_sign(const signing::Request& request) {
  const auto& h = request.headers;
  // x-obs- headers by lower-case name, trimmed; repeated names signed once
  // with their values joined by commas.
  std::map<std::string, std::string> obs_headers;
  for (const auto& [name, value] : h) {
    const std::string key = signing::lower(name);
    if (!key.starts_with("x-obs-")) continue;
    // try_emplace leaves an existing entry alone, so the first value stays and later ones are
    // appended in request order: "X-Obs-A: 1" and "x-obs-a: 2" give "x-obs-a:1,2".
    auto [slot, fresh] = obs_headers.try_emplace(key, signing::trim(value));
    if (!fresh) slot->second += "," + signing::trim(value);
  }
  // x-obs-date, when sent, stands in for Date, which is then signed empty.
  const std::string date = obs_headers.contains("x-obs-date") ? "" : signing::header_value(h, "date").value_or("");
  // A missing header still leaves its empty line, because the service tells these fields apart by
  // position: a GET with only a date starts "GET", two empty lines, then the date.
  std::string out = request.method + "\n" + signing::header_value(h, "content-md5").value_or("") + "\n" +
                    signing::header_value(h, "content-type").value_or("") + "\n" + date + "\n";
  // The map iterates in name order, which provides the sorting the signature needs.
  for (const auto& [name, value] : obs_headers) out += name + ":" + value + "\n";
  return out + canonical_resource(request);
}

// The access key travels in the clear so that the service can find the matching secret; the secret
// only enters as the HMAC key.
std::string authorization(const signing::Request& request, const signing::Credentials& creds) {
  return "OBS " + creds.access_key + ":" + crypto::base64(crypto::hmac_sha1(creds.secret_key, string_to_sign(request)));
}

}  // namespace obs_signer
