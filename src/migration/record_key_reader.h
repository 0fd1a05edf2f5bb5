#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace records {

// The "Key" member of one failure-record line (a JSON object), as the bytes
// the record was written from: the escapes \udc80 to \udcff that stand alone
// (not part of a surrogate pair) are the bytes 0x80 to 0xFF of a key that was
// not valid UTF-8, the form Python's surrogateescape gives them. Empty when
// the object has no text "Key"; the last one counts when there are several.
// Throws std::runtime_error with the reason when the line is not one JSON
// object.
std::optional<std::string> record_key(std::string_view line);

}  // namespace records
