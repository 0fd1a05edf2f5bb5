/*
 * Reads one bucket through the OSS client and turns its answers into the program's own listing,
 * metadata and tag types. The constructor only stores the endpoint and keys in `auth`;
 * `_create_client` must run before the first read, since the reads reach the client through
 * `connected()`, which throws without one. Downloads are verified here before their bytes are
 * handed out.
 */
#include "backend/oss/oss_service.h"

#include "backend/last_modified.h"
#include "backend/oss/oss_failures.h"
#include "backend/rest_common/reads.h"
#include "backend/storage_class.h"

namespace {

// OSS always names the next marker of a truncated page; user metadata keeps
// the case of its names.
const SourceQuirks OSS_QUIRKS = {
    .marker_rule = SourceQuirks::MarkerRule::kAsListed,
    .marker_failure = "",
    .failure_service = "",
    .metadata_prefix = OSS_Service::OSS_CUSTOM_META_PREFIX,
    .reads_object_tags = true,
};

}  // namespace

// The endpoint goes to the base as an lvalue and is moved from only in the body, after the base
// has been built.
OSS_Service::OSS_Service(std::string access_key, std::string secret_key, std::string oss_bucket,
                         std::string oss_endpoint)
    : SourceFrame(std::move(oss_bucket), oss_endpoint) {
  auth.endpoint = std::move(oss_endpoint);
  auth.access_key = std::move(access_key);
  auth.secret_key = std::move(secret_key);
}

// The client gets its own copy of `auth`, so a later change to the settings takes effect only when
// this is called again.
OSS_Service& OSS_Service::_create_client() {
  client = std::make_shared<const OssClient>(auth);
  return *this;
}

const OssClient& OSS_Service::connected() const {
  if (!client) throw oss_failures::client_failure("The OSS client is not created");
  return *client;
}

ClientAnswer OSS_Service::_is_bucket_exist() { return connected().get_bucket_info(bucket); }

// One page from the start of the bucket is enough, as a single listed object already answers the
// question.
bool OSS_Service::_is_bucket_empty() { return connected().list_objects(bucket, "", std::nullopt, "").objects.empty(); }

const SourceQuirks& OSS_Service::quirks() const { return OSS_QUIRKS; }

// No marker is sent as an empty one, which lists from the beginning.
ListingPage OSS_Service::listed_page(const std::optional<std::string>& key_marker, int max_keys,
                                     const std::string& prefix, bool with_sizes) const {
  const auto listed = connected().list_objects(bucket, key_marker.value_or(""), max_keys, prefix);
  ListingPage page;
  page.is_truncated = listed.is_truncated;
  page.next_key_marker = listed.next_marker;
  for (const auto& object : listed.objects) {
    page.keys.push_back(object.key);
    page.last_modified[object.key] = object.last_modified;
    if (with_sizes) rest_common::add_listed_details(page, object.key, object.size, object.etag, object.storage_class);
  }
  return page;
}

ObjectMetadata OSS_Service::_get_obj_metadata(const std::string& key) {
  const auto head = connected().head_object(bucket, key);
  // Size, storage class and modification time are required, so an answer lacking one of them fails
  // here instead of yielding made-up metadata.
  if (!head.content_length) throw Failure("The head answer of " + key + " has no valid Content-Length");
  const std::string* storage_class = head.header("x-oss-storage-class");
  if (!storage_class) throw Failure("The head answer of " + key + " has no x-oss-storage-class");
  const std::string* last_modified = head.header("last-modified");
  const auto time = last_modified ? epoch_from_http_date(*last_modified) : std::nullopt;
  if (!time) throw Failure("The head answer of " + key + " has no valid Last-Modified");
  ObjectMetadata m;
  m.content_length = *head.content_length;
  m.content_type = head.content_type;
  m.standard_headers = read_standard_headers(head.headers, HeaderDialect::OSS);
  // `entity_tag` keeps the header exactly as sent, while `etag` is unquoted and lower-cased:
  // "5D41" in quotes stays so in the first and becomes 5d41 in the second.
  if (const std::string* sent = head.header("etag")) m.entity_tag = *sent;
  std::string etag = head.etag;
  for (auto& c : etag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  m.etag = etag;
  m.storage_class = oss_storage_class(*storage_class);
  m.last_modified = *time;
  m.metadata = user_metadata(head.headers);
  return m;
}

Bytes OSS_Service::_download(const std::string& key, int64_t expected_size,
                             const std::optional<ByteRange>& byte_range, const ReadPin& pin) {
  const http::ReadAsk ask = read_ask(byte_range, pin);
  const std::string& range = ask.range;
  auto got = connected().get_object(bucket, key, ask);
  // A whole object is checked by its CRC when the service sent one; a range,
  // or an object without a CRC, by its length.
  const bool crc_checked = range.empty() && got.server_crc;
  if (crc_checked && got.client_crc != got.server_crc) throw content_mismatch(CONTENT_INCONSISTENT);
  // For a range, `expected_size` has to be the length of the range, not of the object: 100 bytes
  // asked and 90 received ends in the mismatch failure.
  if (!crc_checked && static_cast<int64_t>(got.body.size()) != expected_size)
    fail_length_mismatch(static_cast<int64_t>(got.body.size()));
  // `body` is a member, so without the move the return would copy the whole download.
  return std::move(got.body);
}

std::string OSS_Service::_get_object_acl(const std::string& key) {
  const std::string acl = connected().get_object_acl(bucket, key);
  // "default" means the object follows its bucket.
  return acl == "default" ? connected().get_bucket_acl(bucket) : acl;
}

OSS_Service::TagList OSS_Service::read_tags(const std::string& key) const {
  return connected().get_object_tagging(bucket, key);
}
