#pragma once

#include <string>
#include <string_view>

#include "backend/types.h"

// The value of the x-amz-tagging header for `tags`: "key=value" pairs joined
// by "&", each key and value percent-encoded (RFC 3986 unreserved characters
// kept), so blanks, "+", "&", "=", "%" and non-ASCII text arrive unchanged.
std::string tagging_header_value(const TagMap& tags);

// The tags of an x-amz-tagging header value made by tagging_header_value.
TagMap tags_from_tagging_header(std::string_view text);
