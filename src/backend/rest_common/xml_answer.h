#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

// Reading the XML answers of the bucket services.
namespace rest_common {

// Loads `xml` into `doc` and gives its root element `name`. Throws
// std::runtime_error "Malformed <what> answer: ..." for text that is no XML
// and "Unexpected <what> answer: no <name>" for a document of another root.
pugi::xml_node answer_root(pugi::xml_document& doc, std::string_view xml, const char* name, const std::string& what);

// The text of `node`'s first `child` element ("" when it has none).
std::string child_text(const pugi::xml_node& node, const char* child);

}  // namespace rest_common
