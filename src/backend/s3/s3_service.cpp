#include "backend/s3/s3_service.h"

#include <charconv>

#include "common/failures.h"
#include "backend/rest_common/reads.h"

namespace {

// Services that send no NextMarker without a delimiter (Amazon S3 among
// them) continue after the last key.
const SourceQuirks S3_QUIRKS = {
    .marker_rule = SourceQuirks::MarkerRule::kAfterLastKey,
    .marker_failure =
        "CustomError: S3 list failed, the result is an empty list with truncated set to true and no next marker "
        "provided, making it impossible to generate the next marker.",
    .failure_service = "",
    .metadata_prefix = "",
    .reads_object_tags = true,
};

}  // namespace

const SourceQuirks& S3_Service::quirks() const { return S3_QUIRKS; }

ListingPage S3_Service::listed_page(const std::optional<std::string>& key_marker, int max_keys,
                                    const std::string& prefix, bool with_sizes) const {
  return list_page(key_marker, max_keys, prefix, with_sizes);
}

namespace {

ObjectMetadata metadata_from(const S3Client::HeadObjectAnswer& head) {
  ObjectMetadata m;
  m.content_length = head.content_length;
  m.etag = rest_common::strip_quotes(head.etag.value_or(""));
  m.entity_tag = head.etag;
  m.storage_class = head.storage_class;
  m.metadata = head.metadata;
  m.content_type = head.content_type;
  m.standard_headers = head.standard_headers;
  m.last_modified = rest_common::header_time(head.last_modified);
  if (head.tagging_count) {
    int64_t count = 0;
    const auto& text = *head.tagging_count;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // A count that cannot be read is as good as none: the tags are read.
    if (ec == std::errc() && end == text.data() + text.size() && count >= 0) m.tag_count = count;
  }
  return m;
}

// The status of a range the object cannot satisfy: an empty object's.
constexpr int RANGE_NOT_SATISFIABLE = 416;

}  // namespace

ObjectMetadata S3_Service::_get_obj_metadata(const std::string& key) {
  return metadata_from(connected().head_object(bucket, key));
}

ObjectRead S3_Service::_read_head_and_body(const std::string& key, int64_t limit) {
  try {
    auto start = connected().get_object_start(bucket, key, limit);
    return {metadata_from(start.head), std::move(start.body), start.complete};
  } catch (const Failure& f) {
    if (!f.status || !(*f.status == Value(RANGE_NOT_SATISFIABLE))) throw;
    // No first byte to read: the head says what the object is.
    ObjectMetadata meta = _get_obj_metadata(key);
    const bool empty = meta.content_length == 0;
    return {std::move(meta), {}, empty, false};
  }
}

std::string S3_Service::_get_object_acl(const std::string& key) {
  return canned_acl_from_grants(connected().get_object_acl(bucket, key));
}

S3_Service::TagList S3_Service::read_tags(const std::string& key) const {
  return connected().get_object_tagging(bucket, key);
}
