#pragma once

#include <string>

#include "backend/types.h"

// The value of the x-amz-tagging header for `tags`: "key=value" pairs joined
// by "&", each key and value percent-encoded (RFC 3986 unreserved characters
// kept), so blanks, "+", "&", "=", "%" and non-ASCII text arrive unchanged.
std::string tagging_header_value(const TagMap& tags);
