#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"

// Reading steps that the bucket services share: entity tags, times, and
// listing pages.
namespace rest_common {

// One <Contents> of a ListBucketResult, as listed.
struct ListEntry {
  std::optional<std::string> key;
  std::string last_modified;  // ISO 8601, UTC
  int64_t size = 0;
  std::string etag;           // as listed, quotes included; empty when not named
  std::string storage_class;  // empty when not named
};

struct ListResult {
  std::vector<ListEntry> entries;
  bool is_truncated = false;
  std::optional<std::string> next_marker;
};

// The entity tag without its enclosing double quotes (unchanged without them).
std::string strip_quotes(const std::string& etag);

// Epoch seconds of a listing time or an HTTP date; throws Failure when the
// service sent something else.
double listing_time(const std::string& iso8601);
double header_time(const std::optional<std::string>& http_date);

// A listed key taken as it stands (a listing that did not encode its keys).
std::string as_listed(std::string_view key);

// What a sized listing adds for one listed key: its size, and its entity tag
// (quotes taken off) and storage class when the entry names them.
void add_listed_details(ListingPage& page, const std::string& key, int64_t size, const std::string& quoted_etag,
                        const std::string& storage_class);

// A page of keys as listed, with times, and sizes when `with_sizes`.
// `decode` turns listed keys and the marker into real ones (as_listed for a
// listing that did not encode them).
ListingPage page_from(const ListResult& result, bool with_sizes, std::string (*decode)(std::string_view));

}  // namespace rest_common
