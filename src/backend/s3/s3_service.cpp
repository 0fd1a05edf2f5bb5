#include "backend/s3/s3_service.h"

#include "backend/failures.h"
#include "backend/s3/s3_reads.h"
#include "common/gl.h"

namespace {

std::string as_listed(std::string_view key) { return std::string(key); }

}  // namespace

S3Client::Settings s3_client_settings(const std::string& endpoint, const std::string& access_key,
                                      const std::string& secret_key) {
  S3Client::Settings s;
  s.endpoint = endpoint;
  s.access_key = access_key;
  s.secret_key = secret_key;
  s.flavor = S3Client::Flavor::S3;
  s.connect_timeout_s = gl::TIMEOUT_WAIT;
  s.max_retries = gl::RETRY_TIMES;
  return s;
}

S3_Service::S3_Service(std::string access_key, std::string secret_key, std::string s3_bucket,
                       std::string s3_endpoint)
    : Base(std::move(s3_bucket), std::move(s3_endpoint)),
      access_key(std::move(access_key)),
      secret_key(std::move(secret_key)) {}

S3_Service& S3_Service::_create_client() {
  client = std::make_shared<const S3Client>(s3_client_settings(endpoint, access_key, secret_key));
  return *this;
}

const S3Client& S3_Service::connected() const {
  if (!client) throw Failure("The service client is not created");
  return *client;
}

ClientAnswer S3_Service::_is_bucket_exist() { return connected().head_bucket(bucket); }

bool S3_Service::_is_bucket_empty() {
  return connected().list_objects(bucket, std::nullopt, std::nullopt, std::nullopt).entries.empty();
}

ListingPage S3_Service::_list_objects(const std::optional<std::string>& key_marker, int max_keys,
                                      const std::string& prefix) {
  ListingPage page =
      s3reads::page_from(connected().list_objects(bucket, key_marker, max_keys, prefix), false, as_listed);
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

ListingPage S3_Service::_list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                              const std::string& prefix) {
  return s3reads::page_from(connected().list_objects(bucket, key_marker, max_keys, prefix), true, as_listed);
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

Bytes S3_Service::_download(const std::string& key, int64_t expected_size,
                            const std::optional<ByteRange>& byte_range) {
  return s3reads::download(connected(), bucket, key, expected_size, byte_range);
}

std::string S3_Service::_get_object_acl(const std::string& key) {
  return canned_acl_from_grants(connected().get_object_acl(bucket, key));
}

TagMap S3_Service::_get_object_tagging(const std::string& key) {
  TagMap tags;
  for (auto& [k, v] : connected().get_object_tagging(bucket, key)) tags[k] = v;
  return tags;
}
