#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "verify/verdict.h"

// What one side tells about an object's content without reading it.
struct ContentClaim {
  int64_t size = 0;
  std::string etag;  // without quotes; empty when unknown
  // The destination's stored checksum of a copy made in parts: the source's
  // entity tag when it was copied.
  std::optional<std::string> checksum;
};

// An entity tag that is the MD5 of the whole content: 32 hex digits (a copy
// in parts has "-" and its part count after them).
bool is_plain_md5(const std::string& etag);

// Whether the destination's stored checksum could prove what its entity tag
// does not: same size, different tags, and a destination tag that is no
// whole-content MD5.
bool wants_checksum(const ContentClaim& source, const ContentClaim& destination);

// The verdict on a key on both sides, with its reason: different sizes, or
// entity tags that are both whole-content MD5s and differ, are different;
// equal entity tags, or a stored checksum equal to the source's tag, are
// identical; anything else is not proven.
Finding compare_content(const ContentClaim& source, const ContentClaim& destination);
