/*
 * Reads two small XML answers into plain values. Each call parses into its own pugi document and
 * copies the texts out, so nothing returned depends on that document. Text that doesn't fit gives
 * nullopt for an error answer, but an exception from answer_root for tags.
 */
#include "backend/rest_common/answers.h"

#include "backend/rest_common/xml_answer.h"
#include "backend/xml_text_flags.h"

namespace rest_common {

std::optional<ErrorDocument> parse_error(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), XML_TEXT_AS_SENT)) return std::nullopt;
  const auto error = doc.child("Error");
  if (!error) return std::nullopt;
  ErrorDocument out;
  out.code = child_text(error, "Code");
  out.message = child_text(error, "Message");
  Value::Dict fields;
  // Only element children count; text directly under <Error> is skipped. A repeated name is
  // appended again, so both entries stay.
  for (const auto& child : error.children())
    if (child.type() == pugi::node_element) fields.items.emplace_back(child.name(), Value(child.text().as_string()));
  out.fields = Value(std::move(fields));
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_tag_set(std::string_view xml) {
  pugi::xml_document doc;
  const auto tagging = answer_root(doc, xml, "Tagging", "GetObjectTagging");
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& t : tagging.child("TagSet").children("Tag"))
    tags.emplace_back(child_text(t, "Key"), child_text(t, "Value"));
  return tags;
}

}  // namespace rest_common
