#pragma once

#include <optional>
#include <string>

#include "backend/types.h"

// The entity tag (without quotes) that S3 services give an object completed
// from `parts`: the hex MD5 of the parts' binary MD5 digests one after
// another, "-" and the number of parts. nullopt when a part's ETag is not a
// plain MD5 (32 hex digits, quotes allowed), so nothing can be predicted.
std::optional<std::string> multipart_etag(const PartList& parts);
