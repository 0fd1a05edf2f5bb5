#pragma once

#include "backend/http/transport.h"

namespace obs_headers {

// The answer's headers as the OBS backend reads them, in the answer's
// order: names lower-cased; "x-obs-meta-" and "x-amz-meta-" names lose that
// prefix and have name and value percent-decoded; other "x-obs-" and
// "x-amz-" names lose that prefix and have the value percent-decoded; the
// standard headers the service's clients know pass unchanged; any other
// header (Server, Accept-Ranges, ...) is dropped.
http::Headers readable(const http::Headers& received);

}  // namespace obs_headers
