/*
 * Rewrites a received header list in one pass into the names the OBS backend looks up. Each name
 * is lower-cased, then tried against the metadata prefixes, the service prefixes and the table of
 * plain names, and the first match decides what is stored. Repeated headers stay separate entries,
 * so choosing between equal names is left to whoever reads the list.
 */
#include "backend/obs/obs_headers.h"

#include <set>
#include <string>
#include <string_view>

#include "backend/request_to_sign.h"
#include "backend/rest_common/form_decode.h"

namespace obs_headers {

namespace {

const std::set<std::string, std::less<>>& kept_as_they_are() {
  static const std::set<std::string, std::less<>> names = {
      "content-type", "content-md5", "checksum-crc64ecma", "content-length", "content-language", "expires", "origin",
      "cache-control", "content-disposition", "content-encoding", "x-default-storage-class", "location", "date",
      "etag", "host", "last-modified", "content-range", "x-reserved", "access-control-allow-origin",
      "access-control-allow-headers", "access-control-max-age", "access-control-allow-methods",
      "access-control-expose-headers", "connection", "x-reserved-indicator", "x-oef-request-id"};
  return names;
}

// The length of the first of `prefixes` that `name` begins with, or 0.
size_t prefix_length(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes)
    if (name.starts_with(prefix)) return prefix.size();
  return 0;
}

}  // namespace

http::Headers readable(const http::Headers& received) {
  http::Headers out;
  out.reserve(received.size());
  for (const auto& [raw_name, value] : received) {
    const std::string name = signing::lower(raw_name);
    // The longer prefixes must be tried first, because "x-obs-" matches them too:
    // "x-obs-meta-a%20b" becomes "a b" here, where the next branch would give "meta-a%20b".
    if (const size_t meta = prefix_length(name, {"x-obs-meta-", "x-amz-meta-"})) {
      out.emplace_back(percent_decode(std::string_view(name).substr(meta)), percent_decode(value));
    } else if (const size_t service = prefix_length(name, {"x-obs-", "x-amz-"})) {
      out.emplace_back(name.substr(service), percent_decode(value));
    } else if (kept_as_they_are().contains(name)) {
      out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace obs_headers
