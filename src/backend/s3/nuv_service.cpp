/*
 * Carries out the destination's operations as S3 requests through the client that connected()
 * returns, on the one bucket of this object. Small bodies go through _upload; larger ones take
 * _init_multipart, whose upload id ties the parts to the final completion or abort. Both ways of
 * writing build their options in write_options. A multipart copy stores its source's entity tag as
 * metadata, which _get_obj_metadata later prefers to the service's own.
 */
#include "backend/s3/nuv_service.h"

#include "common/failures.h"
#include "backend/rest_common/reads.h"
#include "backend/s3/tagging_header.h"

namespace {

constexpr const char* DEFAULT_STORAGE_CLASS = "STANDARD";
constexpr const char* DEFAULT_CONTENT_TYPE = "binary/octet-stream";

template <class T>
T or_default(const std::optional<T>& v, T fallback) {
  // A value that is present but empty counts as absent: storage class "" becomes "STANDARD".
  return v && !v->empty() ? *v : fallback;
}

S3Client::PutOptions write_options(const WriteArgs& args) {
  S3Client::PutOptions o;
  o.metadata = or_default(args.metadata, StringMap{});
  o.storage_class = or_default(args.storage_class, std::string(DEFAULT_STORAGE_CLASS));
  o.content_type = or_default(args.content_type, std::string(DEFAULT_CONTENT_TYPE));
  o.standard_headers = args.standard_headers;
  // Without tags the option keeps its default, so no header value is built from an empty map.
  if (!args.tagging.empty()) o.tagging = tagging_header_value(args.tagging);
  return o;
}

}  // namespace

ListingPage NUV_Service::_list_objects(const std::optional<std::string>& key_marker, int max_keys,
                                       const std::string& prefix) {
  return list_page(key_marker, max_keys, prefix);
}

ObjectMetadata NUV_Service::_get_obj_metadata(const std::string& key) {
  const auto head = connected().head_object(bucket, key);
  ObjectMetadata m;
  m.content_length = head.content_length;
  const auto checksum = head.metadata.find(NUV_CUSTOM_META_CHECKSUM);
  // The stored entry is returned exactly as it was written; only the service's own entity tag
  // loses its quotes. If neither exists, the result is empty.
  m.etag = checksum != head.metadata.end() ? checksum->second : rest_common::strip_quotes(head.etag.value_or(""));
  m.content_type = head.content_type;
  m.standard_headers = head.standard_headers;
  // Throws Failure when the head has no readable Last-Modified, so no metadata is returned without
  // a time.
  m.last_modified = rest_common::header_time(head.last_modified);
  return m;
}

std::string NUV_Service::_init_multipart(const std::string& key, const WriteArgs& args) {
  auto options = write_options(args);
  // The head of a multipart copy reports this entry instead of the
  // multipart entity tag, so that a copy can be compared with its source.
  if (args.source_etag) options.metadata[NUV_CUSTOM_META_CHECKSUM] = *args.source_etag;
  options.acl = args.acl;
  return connected().create_multipart_upload(bucket, key, options);
}

Absent NUV_Service::_complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                               PartList& parts) {
  connected().complete_multipart_upload(bucket, key, upload_id, parts);
  // Emptied only once the service accepted the list, so a retry resends it.
  parts.clear();
  return {};
}

PartEntry NUV_Service::_upload_part(const std::string& key, const std::string& upload_id, int part_num,
                                    std::string_view data, const std::string& content_md5) {
  // Keeps the number beside what the service returned for the part, as the completing call needs
  // both.
  return PartEntry{connected().upload_part(bucket, key, upload_id, part_num, data, content_md5), part_num};
}

// Unlike _init_multipart, this does not record args.source_etag, so a later head reports the
// service's own entity tag unless args.metadata holds the checksum entry. The MD5 covers the whole
// body here, whereas a multipart upload passes one with each part.
Absent NUV_Service::_upload(const std::string& key, std::string_view data, const WriteArgs& args) {
  auto options = write_options(args);
  // An absent ACL is passed on as an empty string, while _init_multipart hands over the optional
  // itself.
  options.acl = args.acl.value_or("");
  options.content_md5 = args.content_md5;
  connected().put_object(bucket, key, data, options);
  return {};
}

Absent NUV_Service::_abort_multipart_upload(const std::string& key, const std::string& upload_id) {
  connected().abort_multipart_upload(bucket, key, upload_id);
  return {};
}

Absent NUV_Service::_delete_object(const std::string& key) {
  connected().delete_object(bucket, key);
  return {};
}

ClientAnswer NUV_Service::_put_object_acl(const std::string& key, const std::string& acl) {
  return connected().put_object_acl(bucket, key, acl);
}

// Takes the tags as pairs copied from the map, not as the header text that write_options makes for
// new objects.
ClientAnswer NUV_Service::_put_object_tagging(const std::string& key, const TagMap& tag_dict) {
  return connected().put_object_tagging(bucket, key, {tag_dict.begin(), tag_dict.end()});
}
