#pragma once

#include <string>

#include "backend/obs/obs_answer.h"
#include "backend/types.h"

namespace obs_metadata {

// The ObjectMetadata of a successful object head: Content-Length, the
// ETag unquoted and lower-cased, the storage class mapped from
// "x-obs-storage-class", the Last-Modified time, the content type, and as
// metadata every kept header but the service's own bookkeeping ones (user
// metadata under its bare names; the later of two equal names wins).
// Throws Failure when the answer lacks Content-Length, ETag or a readable
// Last-Modified, and when a metadata entry decodes to something that cannot
// travel as an HTTP header (a name that is no HTTP token, a value with a
// control character): such an object cannot be copied faithfully.
ObjectMetadata from_head(const std::string& key, const ObsAnswer& head);

}  // namespace obs_metadata
