/*
 * Reads a source bucket through an S3Client configured with this service's own timeouts, retries
 * and failure codes. _create_client has to run first, since each request takes the client from
 * connected(), which throws until one exists. Listings come back with encoded keys that are
 * decoded while the page is built, head answers are copied into ObjectMetadata, and body reads are
 * passed on to s3reads.
 */
#include "backend/s3/uvs_service.h"

#include "common/failures.h"
#include "backend/rest_common/form_decode.h"
#include "backend/rest_common/reads.h"
#include "backend/s3/s3_reads.h"
#include "backend/storage_class.h"

namespace {

// The UVS client's own defaults: a long connect wait and four retries.
constexpr long UVS_CONNECT_TIMEOUT_S = 60;
constexpr int UVS_MAX_RETRIES = 4;

// Without a marker a UVS listing would start over from the first key; its
// keys are listed URL-encoded; its tags are not read.
const SourceQuirks UVS_QUIRKS = {
    .marker_rule = SourceQuirks::MarkerRule::kMarkerRequired,
    .marker_failure = "UVS list failed, no marker to continue the listing from after a truncated page",
    .failure_service = UVS_SERVER,
    .metadata_prefix = "",
    .reads_object_tags = false,
};

// Sets only the service; the failure code stays at the constructor's default, unlike the connect
// failures configured in uvs_client_settings.
Failure uvs_client_failure(std::string message) {
  Failure failure(std::move(message));
  failure.service = UVS_SERVER;
  return failure;
}

}  // namespace

// The base is built before the members, so it receives bucket and endpoint without a move; moving
// them there could leave nothing for uvs_endpoint and uvs_bucket to take.
UVS_Service::UVS_Service(std::string access_key, std::string secret_key, std::string uvs_bucket,
                         std::string uvs_endpoint)
    : SourceFrame(uvs_bucket, uvs_endpoint),
      uvs_endpoint(std::move(uvs_endpoint)),
      uvs_bucket(std::move(uvs_bucket)),
      access_key(std::move(access_key)),
      secret_key(std::move(secret_key)) {}

S3Client::Settings uvs_client_settings(const std::string& endpoint, const std::string& access_key,
                                       const std::string& secret_key) {
  S3Client::Settings s;
  s.endpoint = endpoint;
  s.access_key = access_key;
  s.secret_key = secret_key;
  s.sign_payload = true;
  s.connect_timeout_s = UVS_CONNECT_TIMEOUT_S;
  s.max_unreachable_retries = UVS_MAX_RETRIES;
  // The UVS client reports its own failures: a connect timeout, after its
  // long waits, is final; a refused connection is a plain client failure.
  s.service = UVS_SERVER;
  s.connect_failure = FailureCode::Failed;
  s.connect_timeout = FailureCode::Unreachable;
  s.error_parser = s3errors::uvs_failure;
  return s;
}

// Builds the client from the stored endpoint and keys. Calling it again replaces the client, so a
// reference from connected() should not be kept across calls.
UVS_Service& UVS_Service::_create_client() {
  client = std::make_shared<const S3Client>(uvs_client_settings(uvs_endpoint, access_key, secret_key));
  return *this;
}

// Turns a skipped _create_client into a failure that names the service, instead of a null
// dereference.
const S3Client& UVS_Service::connected() const {
  if (!client) throw uvs_client_failure("The service client is not created");
  return *client;
}

ClientAnswer UVS_Service::_is_bucket_exist() { return connected().head_bucket(uvs_bucket); }

// One page without marker, limit or prefix is enough: the bucket is empty when that page has no
// entries. The keys themselves are not looked at, so they stay undecoded.
bool UVS_Service::_is_bucket_empty() {
  return connected().list_objects(bucket, std::nullopt, std::nullopt, std::nullopt, true).entries.empty();
}

const SourceQuirks& UVS_Service::quirks() const { return UVS_QUIRKS; }

ListingPage UVS_Service::listed_page(const std::optional<std::string>& key_marker, int max_keys,
                                     const std::string& prefix, bool with_sizes) const {
  // The final true asks for URL-encoded keys and must stay paired with form_decode below: form
  // decoding turns "a+b%2Bc" into "a b+c", which would corrupt keys that were sent plain.
  const auto result = connected().list_objects(bucket, key_marker, max_keys, prefix, true);
  return rest_common::page_from(result, with_sizes, form_decode);
}

ObjectMetadata UVS_Service::_get_obj_metadata(const std::string& key) {
  const auto head = connected().head_object(bucket, key);
  ObjectMetadata m;
  m.content_length = head.content_length;
  // The tag is kept twice: etag without its quotes, and entity_tag just as the service sent it.
  if (head.etag) m.etag = rest_common::strip_quotes(*head.etag);
  m.entity_tag = head.etag;
  m.storage_class = uvs_storage_class(head.storage_class);
  m.metadata = head.metadata;
  m.content_type = head.content_type;
  m.standard_headers = head.standard_headers;
  m.last_modified = rest_common::header_time(head.last_modified);
  return m;
}

Bytes UVS_Service::_download(const std::string& key, int64_t expected_size,
                             const std::optional<ByteRange>& byte_range, const ReadPin& pin) {
  return s3reads::download(connected(), bucket, key, expected_size, byte_range, pin);
}

Absent UVS_Service::_stream_download(const std::string& key, ByteRange range, const ReadPin& pin,
                                     http::BodyTap& sink) {
  s3reads::stream_download(connected(), bucket, key, range, pin, sink);
  return {};
}

// The key is unnamed because the bucket's grants are reduced to one canned ACL for every object;
// they are requested anew on each call.
std::string UVS_Service::_get_object_acl(const std::string&) {
  return canned_acl_from_grants(connected().get_bucket_acl(bucket));
}

