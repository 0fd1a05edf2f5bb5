#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The part of a request that the header signatures of OSS, COS and OBS
// cover, in the terms of the object API rather than of HTTP: each service
// forms its canonical resource from the bucket and the raw key in a way of
// its own (encoded or not, with or without the bucket).
namespace signing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string bucket;  // empty for calls on the service itself
  std::string key;     // raw object key; empty for calls on the bucket
  Pairs query;         // raw (unencoded) names and values; an empty value is a bare name
  Pairs headers;       // names in any case, values as sent
};

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - _ . ~),
// hex digits upper case; "/" is kept when `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);

std::string lower(std::string_view text);
// Lower-cases `text` where it stands, in the storage it already has.
void lower_in_place(std::string& text);

// `text` without leading and trailing blanks and tabs.
std::string trim(std::string_view text);

// "Wed, 01 May 2024 10:20:30 GMT" and "20240501T102030Z" for `t` (UTC).
std::string http_date(std::time_t t);
std::string compact_date(std::time_t t);

// The value of the last header named `name` (compared without case).
std::optional<std::string> header_value(const Pairs& headers, std::string_view name);

}  // namespace signing
