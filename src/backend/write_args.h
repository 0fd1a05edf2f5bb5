#pragma once

#include <optional>
#include <string>

#include "backend/types.h"

// What a destination needs besides the bytes to write an object, in one
// request or as a multipart upload. Absent fields take the destination's
// defaults.
struct WriteArgs {
  std::optional<StringMap> metadata{};  // user metadata
  std::optional<std::string> storage_class{};
  TagMap tagging{};  // the destination encodes them as its protocol wants
  std::optional<std::string> acl{};
  std::optional<std::string> content_type{};
  std::optional<std::string> content_md5{};  // of the body of a single-request write
  // The entity tag of the source object (without quotes). A multipart copy
  // has an entity tag of its own, so the destination keeps this one beside
  // it to report the source's tag.
  std::optional<std::string> source_etag{};
  StandardHeaders standard_headers{};  // only those the source object has
};
