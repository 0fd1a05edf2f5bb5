#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/source_backend.h"

// The MD5 of an object's bytes, or why they could not be read.
struct ContentDigest {
  std::optional<std::string> digest;  // raw
  std::string failure;
};

// Reads the `size` bytes of `key` and hashes them as they arrive: streamed
// where the service streams, else in ranges of a few MiB, so no object is
// held whole.
ContentDigest content_digest(SourceBackend& bucket, const std::string& key, int64_t size);
