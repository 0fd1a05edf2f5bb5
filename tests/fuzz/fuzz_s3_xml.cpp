// Fuzz target: every parser of S3-protocol answers (listing, ACL, tagging,
// multipart upload, error documents), the listing page built from a parsed
// listing, and the time texts services send.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/last_modified.h"
#include "backend/rest_common/form_decode.h"
#include "backend/rest_common/reads.h"
#include "backend/s3/s3_xml.h"

namespace {

std::string identity(std::string_view text) { return std::string(text); }

void parse_listing(std::string_view xml) {
  s3xml::ListResult result;
  try {
    result = s3xml::parse_list_bucket(xml);
  } catch (const std::runtime_error&) {
    return;
  }
  for (auto* decode : {&identity, &form_decode}) {
    try {
      (void)rest_common::page_from(result, true, decode);
    } catch (const std::runtime_error&) {
      // An unreadable LastModified is a clear failure of the listing.
    }
  }
}

template <typename Parse>
void expect_value_or_runtime_error(Parse parse) {
  try {
    (void)parse();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  parse_listing(xml);
  expect_value_or_runtime_error([&] { return s3xml::parse_grants(xml); });
  expect_value_or_runtime_error([&] { return s3xml::parse_tag_set(xml); });
  expect_value_or_runtime_error([&] { return s3xml::parse_upload_id(xml); });
  if (const auto error = s3xml::parse_error(xml)) (void)error->fields.repr();
  (void)form_decode(xml);
  (void)epoch_from_iso8601(xml);
  (void)epoch_from_http_date(xml);
  return 0;
}
