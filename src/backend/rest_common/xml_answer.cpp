#include "backend/rest_common/xml_answer.h"

#include <stdexcept>

#include "backend/xml_text_flags.h"

namespace rest_common {

pugi::xml_node answer_root(pugi::xml_document& doc, std::string_view xml, const char* name, const std::string& what) {
  const auto ok = doc.load_buffer(xml.data(), xml.size(), XML_ANSWER_FLAGS);
  if (!ok) throw std::runtime_error("Malformed " + what + " answer: " + ok.description());
  const pugi::xml_node node = doc.child(name);
  if (!node) throw std::runtime_error("Unexpected " + what + " answer: no <" + name + ">");
  return node;
}

std::string child_text(const pugi::xml_node& node, const char* child) { return node.child(child).text().as_string(); }

}  // namespace rest_common
