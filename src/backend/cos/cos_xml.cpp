/*
 * Turns COS XML answers into plain values: a listing into a page of objects with its next marker,
 * and an access policy into one canned ACL name. Both parsers check the root element through
 * rest_common and keep the document alive while they read, as pugixml nodes only point into it.
 */
#include "backend/cos/cos_xml.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "backend/rest_common/form_decode.h"
#include "backend/rest_common/xml_answer.h"

namespace cos_xml {

namespace {

pugi::xml_node root(pugi::xml_document& doc, std::string_view xml, const char* name) {
  return rest_common::answer_root(doc, xml, name, "COS");
}

std::string text(const pugi::xml_node& node, const char* child) { return rest_common::child_text(node, child); }

bool names_all_users(const pugi::xml_node& grantee) {
  return text(grantee, "URI") == ALL_USERS_URI || text(grantee, "ID") == ANYONE_ID;
}

}  // namespace

ListPage parse_list(std::string_view xml, bool url_encoding_asked) {
  pugi::xml_document doc;
  rest_common::NulStandIn nul = 0;
  const auto result = rest_common::listing_root(doc, xml, "ListBucketResult", "COS", nul);
  const bool encoded = url_encoding_asked || text(result, "EncodingType") == "url";
  // Listing keys URL-encoded keeps control characters and invalid XML out
  // of the document; "+" stays a plus.
  const auto decode = [encoded, nul](const pugi::xml_node& element) {
    // The lambda holds copies of encoded and nul, so it has to be made after listing_root, which
    // is handed nul.
    const std::string listed = rest_common::listed_text(element, nul);
    return encoded ? url_decode(listed) : listed;
  };
  ListPage page;
  for (const auto& c : result.children("Contents"))
    page.objects.push_back({decode(c.child("Key")), text(c, "LastModified"), c.child("Size").text().as_llong(),
                            text(c, "ETag"), text(c, "StorageClass")});
  page.is_truncated = text(result, "IsTruncated") == "true";
  // A missing element leaves next_marker unset, which callers can tell from an empty one.
  if (const auto marker = result.child("NextMarker")) page.next_marker = decode(marker);
  return page;
}

std::string parse_canned_acl(std::string_view xml) {
  pugi::xml_document doc;
  bool read = false, write = false, full = false;
  for (const auto& grant : root(doc, xml, "AccessControlPolicy").child("AccessControlList").children("Grant")) {
    // Grants to single users or other groups do not count.
    if (!names_all_users(grant.child("Grantee"))) continue;
    const std::string permission = text(grant, "Permission");
    read |= permission == "READ";
    write |= permission == "WRITE";
    full |= permission == "FULL_CONTROL";
  }
  // Permissions add up over the grants, so READ in one and WRITE in another give
  // "public-read-write". WRITE alone ends as "private", as does a policy without grants.
  if (full || (read && write)) return "public-read-write";
  return read ? "public-read" : "private";
}

}  // namespace cos_xml
