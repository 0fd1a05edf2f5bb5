/*
 * Turns S3 XML answers into plain structs and builds the XML bodies of requests. Each parser hands
 * a shared helper the expected root element and the operation's name, then picks children by name,
 * so elements it does not ask for are ignored. The body builders join strings by hand and pass
 * caller text through escape.
 */
#include "backend/s3/s3_xml.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "backend/rest_common/xml_answer.h"

namespace s3xml {

using rest_common::answer_root;
using rest_common::child_text;

ListResult parse_list_bucket(std::string_view xml) {
  pugi::xml_document doc;
  rest_common::NulStandIn nul = 0;
  // The same nul goes through this call and then to listed_text for keys and marker alike, so this
  // call has to come first.
  const auto result = rest_common::listing_root(doc, xml, "ListBucketResult", "ListObjects", nul);
  ListResult out;
  for (const auto& c : result.children("Contents")) {
    ListEntry e;
    if (const auto key = c.child("Key")) e.key = rest_common::listed_text(key, nul);
    e.last_modified = child_text(c, "LastModified");
    // pugixml gives 0 for a missing Size instead of failing the page.
    e.size = c.child("Size").text().as_llong();
    e.etag = child_text(c, "ETag");
    e.storage_class = child_text(c, "StorageClass");
    out.entries.push_back(std::move(e));
  }
  // Just the exact text "true" means more pages follow; a missing element counts as the last page.
  out.is_truncated = child_text(result, "IsTruncated") == "true";
  if (const auto marker = result.child("NextMarker")) out.next_marker = rest_common::listed_text(marker, nul);
  return out;
}

std::vector<Grant> parse_grants(std::string_view xml) {
  pugi::xml_document doc;
  const auto policy = answer_root(doc, xml, "AccessControlPolicy", "GetAcl");
  std::vector<Grant> grants;
  // In pugixml a missing AccessControlList is a null node with no children, so such a policy
  // yields an empty vector, not an error.
  for (const auto& g : policy.child("AccessControlList").children("Grant")) {
    const auto grantee = g.child("Grantee");
    grants.push_back(
        Grant{grantee.attribute("xsi:type").as_string(), child_text(grantee, "URI"), child_text(g, "Permission")});
  }
  return grants;
}

std::string parse_upload_id(std::string_view xml) {
  pugi::xml_document doc;
  const auto result = answer_root(doc, xml, "InitiateMultipartUploadResult", "CreateMultipartUpload");
  const auto id = result.child("UploadId");
  if (!id) throw std::runtime_error("Unexpected CreateMultipartUpload answer: no <UploadId>");
  return id.text().as_string();
}

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped a second
// time.
std::string escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // An XML parser turns a bare carriage return into a line feed; the character reference keeps
      // the value unchanged.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

// Parts are written in the order given, and S3 wants ascending part numbers, so the caller must
// pass them sorted.
std::string complete_multipart_body(const std::vector<std::pair<int, std::string>>& parts) {
  std::string out = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& [number, etag] : parts)
    out += "<Part><ETag>" + escape(etag) + "</ETag><PartNumber>" + std::to_string(number) + "</PartNumber></Part>";
  return out + "</CompleteMultipartUpload>";
}

std::string tagging_body(const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string out = "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet>";
  for (const auto& [k, v] : tags) out += "<Tag><Key>" + escape(k) + "</Key><Value>" + escape(v) + "</Value></Tag>";
  return out + "</TagSet></Tagging>";
}

}  // namespace s3xml
