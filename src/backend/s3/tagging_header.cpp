/*
 * Joins tags in TagMap's iteration order, encoding slashes too; no tags give an empty string.
 */
#include "backend/s3/tagging_header.h"

#include "backend/s3/sigv4.h"

std::string tagging_header_value(const TagMap& tags) {
  std::string text;
  for (const auto& [key, value] : tags) {
    if (!text.empty()) text += '&';
    text += sigv4::uri_encode(key, false) + "=" + sigv4::uri_encode(value, false);
  }
  return text;
}
