#include "backend/s3/s3_service.h"

#include "backend/failures.h"
#include "backend/s3/s3_reads.h"

ListingPage S3_Service::_list_objects(const std::optional<std::string>& key_marker, int max_keys,
                                      const std::string& prefix) {
  ListingPage page = list_page(key_marker, max_keys, prefix);
  // Services that send no NextMarker without a delimiter continue after the
  // last key; a truncated page without keys leaves nothing to continue from.
  if (page.is_truncated && !page.next_key_marker) {
    if (page.keys.empty())
      throw Failure(
          "CustomError: S3 list failed, the result is an empty list with truncated set to true and no next marker "
          "provided, making it impossible to generate the next marker.");
    page.next_key_marker = page.keys.back();
  }
  return page;
}

ObjectMetadata S3_Service::_get_obj_metadata(const std::string& key) {
  const auto head = connected().head_object(bucket, key);
  ObjectMetadata m;
  m.content_length = head.content_length;
  m.etag = s3reads::strip_quotes(head.etag.value_or(""));
  m.storage_class = head.storage_class;
  m.metadata = head.metadata;
  m.content_type = head.content_type;
  m.last_modified = s3reads::header_time(head.last_modified);
  return m;
}

std::string S3_Service::_get_object_acl(const std::string& key) {
  return canned_acl_from_grants(connected().get_object_acl(bucket, key));
}

TagMap S3_Service::_get_object_tagging(const std::string& key) {
  TagMap tags;
  for (auto& [k, v] : connected().get_object_tagging(bucket, key)) tags[k] = v;
  return tags;
}
