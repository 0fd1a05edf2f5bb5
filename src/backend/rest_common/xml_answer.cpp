/*
 * Loads XML answers with pugixml and finds their root, with a detour for listings whose keys
 * contain NUL references. listing_root swaps each such reference for one unused byte before
 * parsing, and listed_text turns that byte back into NUL. The two work as a pair: the stand_in set
 * by the first must be passed to the second for the same document.
 */
#include "backend/rest_common/xml_answer.h"

#include <stdexcept>

#include "backend/xml_text_flags.h"

namespace rest_common {

// The returned node points into `doc`, which must outlive it.
pugi::xml_node answer_root(pugi::xml_document& doc, std::string_view xml, const char* name, const std::string& what) {
  const auto ok = doc.load_buffer(xml.data(), xml.size(), XML_ANSWER_FLAGS);
  if (!ok) throw std::runtime_error("Malformed " + what + " answer: " + ok.description());
  const pugi::xml_node node = doc.child(name);
  if (!node) throw std::runtime_error("Unexpected " + what + " answer: no <" + name + ">");
  return node;
}

// A missing child yields a null node, whose text reads as "", so absent and empty elements look
// alike.
std::string child_text(const pugi::xml_node& node, const char* child) { return node.child(child).text().as_string(); }

namespace {

// The length of a character reference to U+0000 ("&#0;", "&#x00;", ...) at
// `at`; 0 when none starts there.
size_t nul_reference_at(std::string_view xml, size_t at) {
  size_t i = at + 2;
  if (xml.compare(at, 2, "&#") != 0) return 0;
  if (i < xml.size() && xml[i] == 'x') ++i;
  const size_t digits = i;
  while (i < xml.size() && xml[i] == '0') ++i;
  // At least one zero and then ";" are required. "&#x00;" gives 6, while "&#10;" and "&#01;" give
  // 0 because another digit follows.
  return i > digits && i < xml.size() && xml[i] == ';' ? i + 1 - at : 0;
}

// A byte that no well-formed UTF-8 text holds and `xml` does not hold either.
char unused_stand_in(std::string_view xml, const std::string& what) {
  for (const unsigned char candidate : {0xFF, 0xFE, 0xC0, 0xC1, 0xF5, 0xF6, 0xF7, 0xF8})
    if (xml.find(static_cast<char>(candidate)) == std::string_view::npos) return static_cast<char>(candidate);
  throw std::runtime_error("Malformed " + what + " answer: a NUL character in a text of invalid UTF-8");
}

}  // namespace

pugi::xml_node listing_root(pugi::xml_document& doc, std::string_view xml, const char* name, const std::string& what,
                            NulStandIn& stand_in) {
  // Zero tells listed_text to change nothing. Without a NUL reference the text is parsed directly,
  // with no copy made.
  stand_in = 0;
  size_t at = xml.find("&#");
  while (at != std::string_view::npos && !nul_reference_at(xml, at)) at = xml.find("&#", at + 2);
  if (at == std::string_view::npos) return answer_root(doc, xml, name, what);
  stand_in = unused_stand_in(xml, what);
  std::string marked;
  marked.reserve(xml.size());
  size_t from = 0;
  for (; at != std::string_view::npos; at = xml.find("&#", at + 1)) {
    const size_t length = nul_reference_at(xml, at);
    if (length == 0) continue;
    marked.append(xml.substr(from, at - from));
    marked += stand_in;
    from = at + length;
    // The loop header adds 1, so the search resumes exactly at `from`, right behind the reference.
    at = from - 1;
  }
  marked.append(xml.substr(from));
  // load_buffer copies the text: `marked` may go once the document is loaded.
  return answer_root(doc, marked, name, what);
}

std::string listed_text(const pugi::xml_node& element, NulStandIn stand_in) {
  std::string text = element.text().as_string();
  if (stand_in != 0)
    for (char& c : text)
      if (c == stand_in) c = '\0';
  return text;
}

}  // namespace rest_common
