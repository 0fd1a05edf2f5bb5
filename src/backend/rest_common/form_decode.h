#pragma once

#include <string>
#include <string_view>

// Decodes a form-encoded text: "+" is a blank, "%XX" a byte; runs of bytes
// are read as UTF-8 with U+FFFD for malformed sequences; a "%" without two
// hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);

// As form_decode, but "+" stays a plus (the decoding of header values).
std::string percent_decode(std::string_view text);

// "%XX" sequences as bytes, taken as they are; everything else unchanged
// ("+" included). The decoding of OSS and COS listings and of COS paths.
std::string url_decode(std::string_view text);
