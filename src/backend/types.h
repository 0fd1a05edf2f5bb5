#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/standard_headers.h"
#include "common/value.h"

// Plain value types that backends hand to the migration engine.

using Bytes = std::string;
using StringMap = std::map<std::string, std::string>;  // user metadata, tags
using TagMap = StringMap;

// One page of a listing.
struct ListingPage {
  std::vector<std::string> keys;           // in the service's order
  bool is_truncated = false;
  std::optional<std::string> next_key_marker;
  std::map<std::string, double> last_modified;  // key -> epoch seconds
  std::map<std::string, int64_t> sizes;         // only filled by the "for_eva" listing
  // Also filled by the "for_eva" listing alone, for the keys whose entry
  // names them: the entity tag without quotes, the storage class as listed.
  std::map<std::string, std::string> etags;
  std::map<std::string, std::string> storage_classes;
};

struct ObjectMetadata {
  int64_t content_length = 0;
  std::optional<std::string> etag;  // without enclosing quotes
  // The entity tag exactly as the service sent it (quotes and case kept):
  // what pins later reads of the same version.
  std::optional<std::string> entity_tag;
  std::optional<std::string> storage_class;
  std::optional<StringMap> metadata;
  std::optional<std::string> content_type;
  double last_modified = 0;  // epoch seconds, whole
  // How many tags the service says the object has, when it says so (S3's
  // x-amz-tagging-count, sent only for tagged objects and only to callers
  // that may read tags).
  std::optional<int64_t> tag_count;
  StandardHeaders standard_headers;
};

// An object's head read together with its first bytes: the whole body when
// `complete`, else its first bytes only.
struct ObjectRead {
  ObjectMetadata meta;
  Bytes body;
  bool complete = false;
  // Whether `meta` came from the GET's answer rather than from a HEAD that
  // stood in for it (an empty object has no first byte to GET).
  bool meta_from_get = true;
};

// Inclusive byte offsets, either end possibly absent.
struct ByteRange {
  std::optional<int64_t> first;
  std::optional<int64_t> last;
};

// The version a read is pinned to: the entity tag the service sent for it,
// sent back as If-Match (a service refuses a replaced object with 412) and
// compared with the answer's own, and the object's size from the same head,
// which a partial answer must name as its total. An empty pin checks neither.
struct ReadPin {
  ReadPin() = default;
  ReadPin(std::nullopt_t) {}
  ReadPin(std::optional<std::string> etag, int64_t size = -1) : if_match(std::move(etag)), object_size(size) {}
  ReadPin(std::string etag, int64_t size = -1) : if_match(std::move(etag)), object_size(size) {}

  std::optional<std::string> if_match;  // quoted, as the service sent it
  int64_t object_size = -1;             // -1 when unknown
};

// What CompleteMultipartUpload needs of one uploaded part.
struct PartEntry {
  std::string ETag;  // as the service answered it, quotes included
  int PartNumber = 0;
  bool operator==(const PartEntry&) const = default;
};
using PartList = std::vector<PartEntry>;

// The raw answer of a call whose value callers only check for success.
struct ClientAnswer {
  long status = 0;
  StringMap headers;
};

// The "absent" value of operations that return nothing.
struct Absent {
  bool operator==(const Absent&) const = default;
};

// Text forms used when a whole result is written into a log line.
Value to_value(const ListingPage& page);
Value to_value(const ObjectMetadata& meta);
Value to_value(const PartEntry& part);
Value to_value(const ClientAnswer& answer);
Value to_value(const StringMap& map);
Value to_value(const Absent&);
Value to_value(bool b);
Value to_value(const std::string& s);
