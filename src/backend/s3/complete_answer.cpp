/*
 * Pulls the entity tag out of the answer that completes a multipart upload.
 */
#include "backend/s3/complete_answer.h"

#include <pugixml.hpp>

#include "backend/xml_text_flags.h"

std::optional<std::string> completed_etag(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), XML_ANSWER_FLAGS)) return std::nullopt;
  // A missing root gives a null node, whose child is null too, so one test covers both.
  const auto etag = doc.child("CompleteMultipartUploadResult").child("ETag");
  if (!etag) return std::nullopt;
  return std::string(etag.text().as_string());
}
