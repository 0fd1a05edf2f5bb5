#include "backend/s3/s3_xml.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "backend/xml_text_flags.h"

namespace s3xml {

namespace {

pugi::xml_document load(std::string_view xml, const char* what) {
  pugi::xml_document doc;
  const auto ok = doc.load_buffer(xml.data(), xml.size(), XML_ANSWER_FLAGS);
  if (!ok) throw std::runtime_error(std::string("Malformed ") + what + " answer: " + ok.description());
  return doc;
}

pugi::xml_node root(const pugi::xml_document& doc, const char* name, const char* what) {
  const pugi::xml_node node = doc.child(name);
  if (!node) throw std::runtime_error(std::string("Unexpected ") + what + " answer: no <" + name + ">");
  return node;
}

std::string text(const pugi::xml_node& node, const char* child) { return node.child(child).text().as_string(); }

}  // namespace

ListResult parse_list_bucket(std::string_view xml) {
  const auto doc = load(xml, "ListObjects");
  const auto result = root(doc, "ListBucketResult", "ListObjects");
  ListResult out;
  for (const auto& c : result.children("Contents")) {
    ListEntry e;
    if (const auto key = c.child("Key")) e.key = key.text().as_string();
    e.last_modified = text(c, "LastModified");
    e.size = c.child("Size").text().as_llong();
    e.etag = text(c, "ETag");
    e.storage_class = text(c, "StorageClass");
    out.entries.push_back(std::move(e));
  }
  out.is_truncated = text(result, "IsTruncated") == "true";
  if (const auto marker = result.child("NextMarker")) out.next_marker = marker.text().as_string();
  return out;
}

std::vector<Grant> parse_grants(std::string_view xml) {
  const auto doc = load(xml, "GetAcl");
  const auto policy = root(doc, "AccessControlPolicy", "GetAcl");
  std::vector<Grant> grants;
  for (const auto& g : policy.child("AccessControlList").children("Grant")) {
    const auto grantee = g.child("Grantee");
    grants.push_back(Grant{grantee.attribute("xsi:type").as_string(), text(grantee, "URI"), text(g, "Permission")});
  }
  return grants;
}

std::vector<std::pair<std::string, std::string>> parse_tag_set(std::string_view xml) {
  const auto doc = load(xml, "GetObjectTagging");
  const auto tagging = root(doc, "Tagging", "GetObjectTagging");
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& t : tagging.child("TagSet").children("Tag")) tags.emplace_back(text(t, "Key"), text(t, "Value"));
  return tags;
}

std::string parse_upload_id(std::string_view xml) {
  const auto doc = load(xml, "CreateMultipartUpload");
  const auto result = root(doc, "InitiateMultipartUploadResult", "CreateMultipartUpload");
  const auto id = result.child("UploadId");
  if (!id) throw std::runtime_error("Unexpected CreateMultipartUpload answer: no <UploadId>");
  return id.text().as_string();
}

std::optional<ErrorDocument> parse_error(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), XML_TEXT_AS_SENT)) return std::nullopt;
  const auto error = doc.child("Error");
  if (!error) return std::nullopt;
  ErrorDocument out;
  out.code = text(error, "Code");
  out.message = text(error, "Message");
  Value::Dict fields;
  for (const auto& child : error.children())
    if (child.type() == pugi::node_element) fields.items.emplace_back(child.name(), Value(child.text().as_string()));
  out.fields = Value(std::move(fields));
  return out;
}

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
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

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
