#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

// The XML answers every bucket service sends in the same shape.
namespace rest_common {

struct ErrorDocument {
  std::string code;
  std::string message;
  Value fields;  // every child of <Error> as a map of texts
};

// nullopt when the text is no <Error> document.
std::optional<ErrorDocument> parse_error(std::string_view xml);

// The <TagSet> of a Tagging answer, in the answer's order; throws
// std::runtime_error for text that is no such document.
std::vector<std::pair<std::string, std::string>> parse_tag_set(std::string_view xml);

}  // namespace rest_common
