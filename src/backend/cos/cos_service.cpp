/*
 * Serves the reads of a COS bucket to the shared SourceFrame: each operation makes one or two
 * CosClient calls and turns the answers into the backend's own types. _create_client has to run
 * first, since the reads reach the client through connected(), which throws while there is none.
 * An object time or head length that is missing or malformed ends the operation with a Failure
 * instead of a default value.
 */
#include "backend/cos/cos_service.h"

#include <cstdlib>

#include "backend/cos/cos_failures.h"
#include "backend/last_modified.h"
#include "backend/rest_common/reads.h"
#include "backend/storage_class.h"

namespace {

// A truncated COS page without NextMarker goes on after its last key; user
// metadata keeps the case of its names.
const SourceQuirks COS_QUIRKS = {
    .marker_rule = SourceQuirks::MarkerRule::kAfterLastKey,
    .marker_failure = "The COS listing is truncated but names no next marker and no key",
    .failure_service = "",
    .metadata_prefix = COS_Service::COS_CUSTOM_META_PREFIX,
    .reads_object_tags = true,
};

}  // namespace

// The base is initialised before the members, so it gets the bucket and region while the
// parameters still hold them; the moves come after.
COS_Service::COS_Service(std::string access_key, std::string secret_key, std::string cos_bucket,
                         std::string cos_region)
    : SourceFrame(cos_bucket, cos_region),
      access_key(std::move(access_key)),
      secret_key(std::move(secret_key)),
      region(std::move(cos_region)),
      cos_bucket(std::move(cos_bucket)) {}

COS_Service& COS_Service::_create_client() {
  // The timeouts and sleep are read here, so they have to be set before this call.
  client = std::make_shared<const CosClient>(
      CosClient::Settings{region, access_key, secret_key, connect_timeout_s, read_timeout_s, sleep});
  return *this;
}

const CosClient& COS_Service::connected() const {
  // The false makes this FailureCode::Failed, which the normaliser does not try again: a repeat
  // would find the same null client.
  if (!client) throw cos_failures::client_failure("The COS client is not created", false);
  return *client;
}

ClientAnswer COS_Service::_is_bucket_exist() { return connected().head_bucket(cos_bucket); }

bool COS_Service::_is_bucket_empty() {
  // One page from the start of the bucket is looked at; a single listed object settles the answer.
  return connected().list_objects(cos_bucket, "", std::nullopt, "").objects.empty();
}

const SourceQuirks& COS_Service::quirks() const { return COS_QUIRKS; }

ListingPage COS_Service::listed_page(const std::optional<std::string>& key_marker, int max_keys,
                                     const std::string& prefix, bool with_sizes) const {
  const auto listed = connected().list_objects(cos_bucket, key_marker.value_or(""), max_keys, prefix);
  ListingPage page;
  page.is_truncated = listed.is_truncated;
  page.next_key_marker = listed.next_marker;
  for (const auto& object : listed.objects) {
    const auto time = epoch_from_iso8601(object.last_modified);
    // One unreadable time fails the whole page, so no key is dropped from the listing unnoticed.
    if (!time) throw Failure("The listing of " + object.key + " has no valid LastModified: " + object.last_modified);
    page.keys.push_back(object.key);
    page.last_modified[object.key] = *time;
    if (with_sizes) rest_common::add_listed_details(page, object.key, object.size, object.etag, object.storage_class);
  }
  return page;
}

ObjectMetadata COS_Service::_get_obj_metadata(const std::string& key) {
  const auto head = connected().head_object(cos_bucket, key);
  const std::string* length = head.header("content-length");
  char* end = nullptr;
  const long long content_length = length ? std::strtoll(length->c_str(), &end, 10) : -1;
  // The order of the tests matters: end stays null when the header is missing, and the first test
  // then keeps *end from being read. Empty text needs its own test because it would parse as 0
  // with nothing left over. "12a" fails on the leftover "a", "-5" on its sign.
  if (!length || length->empty() || *end != '\0' || content_length < 0)
    throw Failure("The head answer of " + key + " has no valid Content-Length");
  const std::string* last_modified = head.header("last-modified");
  const auto time = last_modified ? epoch_from_http_date(*last_modified) : std::nullopt;
  if (!time) throw Failure("The head answer of " + key + " has no valid Last-Modified");
  ObjectMetadata m;
  m.content_length = content_length;
  if (const auto* type = head.header("content-type")) m.content_type = *type;
  m.standard_headers = read_standard_headers(head.headers, HeaderDialect::COS);
  if (const auto* etag = head.header("etag")) {
    // The ETag is kept in two forms: etag without the quotes, entity_tag just as the header gave
    // it.
    m.etag = rest_common::strip_quotes(*etag);
    m.entity_tag = *etag;
  }
  const std::string* storage_class = head.header("x-cos-storage-class");
  m.storage_class = cos_storage_class(storage_class ? std::optional<std::string>(*storage_class) : std::nullopt);
  m.last_modified = *time;
  m.metadata = user_metadata(head.headers);
  return m;
}

Bytes COS_Service::_download(const std::string& key, int64_t expected_size,
                             const std::optional<ByteRange>& byte_range, const ReadPin& pin) {
  http::ReadAsk ask = read_ask(byte_range, pin);
  ask.range = _make_range_string(byte_range);
  auto got = connected().get_object(cos_bucket, key, ask);
  // The length is compared for ranges and whole objects alike, and before the CRC. When the answer
  // brings no server_crc, this is the one check the body gets here.
  if (static_cast<int64_t>(got.body.size()) != expected_size)
    fail_length_mismatch(static_cast<int64_t>(got.body.size()));
  // A body of the right length may still be corrupt: a whole object is
  // also checked against the CRC-64 the service announced.
  if (got.server_crc && got.client_crc != got.server_crc) throw content_mismatch(CONTENT_INCONSISTENT);
  // The body is a member of got, not a local of its own, so without the move the return would copy
  // it.
  return std::move(got.body);
}

std::string COS_Service::_get_object_acl(const std::string& key) {
  // An object's own "public-read-write" is not carried over: only the
  // bucket's can make a copy writable by everyone. "default" (the object
  // follows its bucket) takes the bucket's ACL.
  const std::string object_acl = connected().get_object_acl(cos_bucket, key);
  // The bucket is asked only when the object's own ACL does not settle it. An object with
  // "public-read-write" in a "private" bucket ends as "private"; one with "default" in a
  // "public-read" bucket ends as "public-read".
  if (object_acl == "private" || object_acl == "public-read") return object_acl;
  const std::string bucket_acl = connected().get_bucket_acl(cos_bucket);
  if (bucket_acl == "private" || bucket_acl == "public-read" || bucket_acl == "public-read-write") return bucket_acl;
  return "";
}

COS_Service::TagList COS_Service::read_tags(const std::string& key) const {
  return connected().get_object_tagging(cos_bucket, key);
}
