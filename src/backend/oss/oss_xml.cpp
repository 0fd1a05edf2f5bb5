/*
 * Reads the OSS XML answers with pugixml into plain values that own their text, so they outlive
 * the parsed document.
 */
#include "backend/oss/oss_xml.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "backend/last_modified.h"
#include "backend/rest_common/form_decode.h"
#include "backend/rest_common/xml_answer.h"

namespace oss_xml {

namespace {

// The caller owns `doc` and must keep it alive while it uses the returned node, which points into
// it.
pugi::xml_node root(pugi::xml_document& doc, std::string_view xml, const char* name) {
  return rest_common::answer_root(doc, xml, name, "OSS");
}

}  // namespace

ListPage parse_list(std::string_view xml) {
  pugi::xml_document doc;
  rest_common::NulStandIn nul = 0;
  const auto result = rest_common::listing_root(doc, xml, "ListBucketResult", "OSS", nul);
  // A missing element reads as empty text, so a listing without EncodingType is taken as it
  // stands.
  const bool encoded = std::string_view(result.child("EncodingType").text().as_string()) == "url";
  const auto decode = [encoded, nul](const pugi::xml_node& element) {
    const std::string text = rest_common::listed_text(element, nul);
    return encoded ? url_decode(text) : text;
  };
  ListPage page;
  for (const auto& c : result.children("Contents")) {
    const auto time = epoch_from_iso8601(c.child("LastModified").text().as_string());
    // One unreadable time fails the whole page; no object is silently skipped.
    if (!time) throw std::runtime_error("Unexpected OSS answer: LastModified not a time");
    page.objects.push_back({decode(c.child("Key")), *time, c.child("Size").text().as_llong(),
                            c.child("ETag").text().as_string(), c.child("StorageClass").text().as_string()});
  }
  // Anything but the exact text "true", a missing element included, counts as the last page.
  page.is_truncated = std::string_view(result.child("IsTruncated").text().as_string()) == "true";
  page.next_marker = decode(result.child("NextMarker"));
  return page;
}

std::string parse_acl(std::string_view xml) {
  pugi::xml_document doc;
  // A missing child gives a null node whose text is empty, so an absent Grant returns an empty
  // string.
  return root(doc, xml, "AccessControlPolicy").child("AccessControlList").child("Grant").text().as_string();
}

std::vector<std::pair<std::string, std::string>> parse_tagging(std::string_view xml) {
  pugi::xml_document doc;
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& tag : root(doc, xml, "Tagging").child("TagSet").children("Tag"))
    tags.emplace_back(tag.child("Key").text().as_string(), tag.child("Value").text().as_string());
  return tags;
}

}  // namespace oss_xml
