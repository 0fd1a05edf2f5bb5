#include "backend/s3/nuv_service.h"

#include "backend/failures.h"
#include "backend/s3/s3_reads.h"
#include "backend/s3/s3_service.h"

namespace {

constexpr const char* DEFAULT_STORAGE_CLASS = "STANDARD";
constexpr const char* DEFAULT_CONTENT_TYPE = "binary/octet-stream";

std::string as_listed(std::string_view key) { return std::string(key); }

template <class T>
T or_default(const std::optional<T>& v, T fallback) {
  return v && !v->empty() ? *v : fallback;
}

S3Client::PutOptions write_options(const std::optional<StringMap>& meta, const std::optional<std::string>& storage_class,
                                   const std::optional<std::string>& tagging,
                                   const std::optional<std::string>& content_type) {
  S3Client::PutOptions o;
  o.metadata = or_default(meta, StringMap{});
  o.storage_class = or_default(storage_class, std::string(DEFAULT_STORAGE_CLASS));
  o.content_type = or_default(content_type, std::string(DEFAULT_CONTENT_TYPE));
  if (tagging && !tagging->empty()) o.tagging = tagging;
  return o;
}

}  // namespace

NUV_Service::NUV_Service(std::string access_key, std::string secret_key, std::string nuv_bucket,
                         std::string nuv_endpoint)
    : Base(std::move(nuv_bucket), std::move(nuv_endpoint)),
      access_key(std::move(access_key)),
      secret_key(std::move(secret_key)) {}

NUV_Service& NUV_Service::_create_client() {
  client = std::make_shared<const S3Client>(s3_client_settings(endpoint, access_key, secret_key));
  return *this;
}

const S3Client& NUV_Service::connected() const {
  if (!client) throw Failure("The service client is not created");
  return *client;
}

ClientAnswer NUV_Service::_is_bucket_exist() { return connected().head_bucket(bucket); }

bool NUV_Service::_is_bucket_empty() {
  return connected().list_objects(bucket, std::nullopt, std::nullopt, std::nullopt).entries.empty();
}

ListingPage NUV_Service::_list_objects(const std::optional<std::string>& key_marker, int max_keys,
                                       const std::string& prefix) {
  return s3reads::page_from(connected().list_objects(bucket, key_marker, max_keys, prefix), false, as_listed);
}

ListingPage NUV_Service::_list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                               const std::string& prefix) {
  return s3reads::page_from(connected().list_objects(bucket, key_marker, max_keys, prefix), true, as_listed);
}

ObjectMetadata NUV_Service::_get_obj_metadata(const std::string& key) {
  const auto head = connected().head_object(bucket, key);
  ObjectMetadata m;
  m.content_length = head.content_length;
  const auto checksum = head.metadata.find(NUV_CUSTOM_META_CHECKSUM);
  m.etag = checksum != head.metadata.end() ? checksum->second : s3reads::strip_quotes(head.etag.value_or(""));
  m.content_type = head.content_type;
  m.last_modified = s3reads::header_time(head.last_modified);
  return m;
}

Bytes NUV_Service::_download(const std::string& key, int64_t expected_size,
                             const std::optional<ByteRange>& byte_range) {
  return s3reads::download(connected(), bucket, key, expected_size, byte_range);
}

std::string NUV_Service::_init_multipart(const std::string& key, const std::optional<StringMap>& meta,
                                         const std::optional<std::string>& tagging,
                                         const std::optional<std::string>& storage_class,
                                         const std::optional<std::string>& acl,
                                         const std::optional<std::string>& content_type) {
  auto options = write_options(meta, storage_class, tagging, content_type);
  options.acl = acl;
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
  return PartEntry{connected().upload_part(bucket, key, upload_id, part_num, data, content_md5), part_num};
}

Absent NUV_Service::_upload(const std::string& key, std::string_view data, const std::optional<StringMap>& meta,
                            const std::optional<std::string>& storage_class,
                            const std::optional<std::string>& tagging, const std::optional<std::string>& acl,
                            const std::optional<std::string>& content_type,
                            const std::optional<std::string>& content_md5) {
  auto options = write_options(meta, storage_class, tagging, content_type);
  options.acl = acl.value_or("");
  options.content_md5 = content_md5;
  connected().put_object(bucket, key, data, options);
  return {};
}

Absent NUV_Service::_delete_object(const std::string& key) {
  connected().delete_object(bucket, key);
  return {};
}

ClientAnswer NUV_Service::_put_object_acl(const std::string& key, const std::string& acl) {
  return connected().put_object_acl(bucket, key, acl);
}

ClientAnswer NUV_Service::_put_object_tagging(const std::string& key, const TagMap& tag_dict) {
  return connected().put_object_tagging(bucket, key, {tag_dict.begin(), tag_dict.end()});
}
