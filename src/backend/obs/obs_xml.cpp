/*
 * Reads OBS listings and access grants from XML into plain structs. Each parser owns its pugixml
 * document for the length of the call, because nodes are only handles into it, and returns copied
 * texts rather than nodes.
 */
#include "backend/obs/obs_xml.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "backend/request_to_sign.h"
#include "backend/rest_common/xml_answer.h"

namespace obs_xml {

namespace {

pugi::xml_node root(pugi::xml_document& doc, std::string_view xml, const char* name) {
  return rest_common::answer_root(doc, xml, name, "OBS");
}

std::string text(const pugi::xml_node& node, const char* child) { return rest_common::child_text(node, child); }

}  // namespace

Listing parse_list(std::string_view xml) {
  pugi::xml_document doc;
  rest_common::NulStandIn nul = 0;
  // Has to run before any key is read, since the nul passed here is what listed_text takes for the
  // keys and the marker.
  const auto result = rest_common::listing_root(doc, xml, "ListBucketResult", "OBS", nul);
  Listing out;
  out.url_encoded = text(result, "EncodingType") == "url";
  for (const auto& c : result.children("Contents")) {
    rest_common::ListEntry e;
    if (const auto key = c.child("Key")) e.key = rest_common::listed_text(key, nul);
    e.last_modified = text(c, "LastModified");
    // pugixml gives 0 for a missing Size, so such an entry is listed as empty instead of failing
    // the page.
    e.size = c.child("Size").text().as_llong();
    out.result.entries.push_back(std::move(e));
  }
  out.result.is_truncated = signing::lower(text(result, "IsTruncated")) == "true";
  // Assigned only when the element is present, so a page without it keeps the default.
  if (const auto marker = result.child("NextMarker")) out.result.next_marker = rest_common::listed_text(marker, nul);
  return out;
}

std::vector<Grant> parse_grants(std::string_view xml) {
  pugi::xml_document doc;
  const auto policy = root(doc, xml, "AccessControlPolicy");
  std::vector<Grant> grants;
  for (const auto& g : policy.child("AccessControlList").children("Grant")) {
    const auto grantee = g.child("Grantee");
    grants.push_back({text(grantee, "Canned"), text(g, "Permission")});
  }
  return grants;
}

}  // namespace obs_xml
