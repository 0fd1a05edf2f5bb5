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

// XML cannot carry the character U+0000, yet a listing may write it in a
// key as a character reference ("&#0;"), and the parser would cut the key
// there: another object's name. A listing answer is loaded with each such
// reference as a stand-in byte that its text does not hold (0 when it holds
// no reference), and `listed_text` gives the NUL byte back, so the key is
// seen whole and can be refused by name.
using NulStandIn = char;
pugi::xml_node listing_root(pugi::xml_document& doc, std::string_view xml, const char* name, const std::string& what,
                            NulStandIn& stand_in);
// The text of `element` (a key or a marker of a listing loaded by listing_root).
std::string listed_text(const pugi::xml_node& element, NulStandIn stand_in);

}  // namespace rest_common
