#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/source_backend.h"

// Cuts the keys under a prefix into ranges that can be listed side by side
// and put back together in key order, for whatever must list a whole bucket
// fast (a plan, a verification).

// The keys under `prefix` that sort after `after` (every key under the
// prefix when it is empty) up to and including `last` (to the end when
// absent).
struct KeyRange {
  std::string prefix;
  std::string after;
  std::optional<std::string> last;
  bool operator==(const KeyRange&) const = default;
};

// A listing request that failed; its message says where. The listings are
// of the source unless `on` names the bucket another way.
class ListingFailed : public std::runtime_error {
 public:
  // `detail` follows "listing the <side> failed": " at marker ...: why".
  explicit ListingFailed(std::string detail)
      : std::runtime_error("listing the source failed" + detail), detail_(std::move(detail)) {}
  std::string on(const std::string& side) const { return "listing the " + side + " failed" + detail_; }

 private:
  std::string detail_;
};

// Up to about `wanted` ranges, in key order, that together hold every key
// under `prefix` after `after` exactly once. Their bounds are keys of the
// bucket, found by one-key listings that look for where the characters after
// a common start change (the first characters, then the next ones where too
// few differ), so ranges are alike only as far as the keys spread evenly
// over their characters. Throws ListingFailed.
std::vector<KeyRange> split_key_ranges(SourceBackend& source, const std::string& prefix, const std::string& after,
                                       size_t wanted);

// One entry of a sized listing, as the listing names it.
struct ListedObject {
  std::string key;
  int64_t size = 0;
  std::string etag;           // without quotes; empty when not listed
  std::string storage_class;  // as listed; empty when not listed
  double last_modified = 0;   // epoch seconds
  bool size_listed = false;   // false: `size` is a stand-in 0
};
// Returns false to stop the listing.
using ListedSink = std::function<bool(const ListedObject& object)>;

// Lists `range` a page of `gl::LIST_MAX_KEYS` at a time through the source's
// sized listing (which goes on after the last key of a truncated page that
// names no next marker), handing each entry to `sink` in key order; at most
// `max_pages` pages. Returns whether the range was listed to its end (or the
// sink stopped it). Throws ListingFailed. This is the one listing loop of
// every command that lists a whole scope.
bool list_range_objects(SourceBackend& source, const KeyRange& range, const ListedSink& sink,
                        size_t max_pages = SIZE_MAX);

// The same, handing on each key and its size when the page gives one.
using KeySink = std::function<void(const std::string& key, std::optional<int64_t> size)>;
bool list_key_range(SourceBackend& source, const KeyRange& range, const KeySink& sink,
                    size_t max_pages = SIZE_MAX);
