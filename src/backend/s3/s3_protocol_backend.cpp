/*
 * Serves a backend's bucket checks, listings and downloads through one S3 client built from the
 * stored endpoint and keys. _create_client must run before the other operations, since they reach
 * the client through connected(), which throws when there is none. Downloads go on to s3reads, and
 * listing pages are converted by rest_common.
 */
#include "backend/s3/s3_protocol_backend.h"

#include "common/failures.h"
#include "backend/rest_common/reads.h"
#include "backend/s3/s3_reads.h"
#include "common/gl.h"

S3Client::Settings s3_client_settings(const std::string& endpoint, const std::string& access_key,
                                      const std::string& secret_key) {
  S3Client::Settings s;
  s.endpoint = endpoint;
  s.access_key = access_key;
  s.secret_key = secret_key;
  // Only the connect timeout is set here; the other waits and the retries keep the defaults of the
  // settings type.
  s.connect_timeout_s = gl::TIMEOUT_WAIT;
  return s;
}

S3ProtocolBackend::S3ProtocolBackend(std::string access_key, std::string secret_key, std::string bucket,
                                     std::string endpoint)
    : Base(std::move(bucket), std::move(endpoint)),
      access_key(std::move(access_key)),
      secret_key(std::move(secret_key)) {}

S3ProtocolBackend& S3ProtocolBackend::_create_client() {
  // The client copies its settings, so a later change to the endpoint or the keys takes effect
  // only when this is called again. The call then replaces the shared pointer, and holders of the
  // old client keep it alive.
  client = std::make_shared<const S3Client>(s3_client_settings(endpoint, access_key, secret_key));
  return *this;
}

const S3Client& S3ProtocolBackend::connected() const {
  if (!client) throw Failure("The service client is not created");
  return *client;
}

ClientAnswer S3ProtocolBackend::_is_bucket_exist() { return connected().head_bucket(bucket); }

bool S3ProtocolBackend::_is_bucket_empty() {
  // One page is enough: a single entry already shows that the bucket is not empty.
  return connected().list_objects(bucket, std::nullopt, std::nullopt, std::nullopt).entries.empty();
}

ListingPage S3ProtocolBackend::list_page(const std::optional<std::string>& key_marker, int max_keys,
                                         const std::string& prefix, bool with_sizes) const {
  return rest_common::page_from(connected().list_objects(bucket, key_marker, max_keys, prefix), with_sizes,
                                rest_common::as_listed);
}

ListingPage S3ProtocolBackend::_list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                                     const std::string& prefix) {
  return list_page(key_marker, max_keys, prefix, true);
}

Bytes S3ProtocolBackend::_download(const std::string& key, int64_t expected_size,
                                   const std::optional<ByteRange>& byte_range,
                                   const ReadPin& pin) {
  return s3reads::download(connected(), bucket, key, expected_size, byte_range, pin);
}

// `range` must have both ends, because the expected length is computed from them.
Absent S3ProtocolBackend::_stream_download(const std::string& key, ByteRange range,
                                           const ReadPin& pin, http::BodyTap& sink) {
  s3reads::stream_download(connected(), bucket, key, range, pin, sink);
  return {};
}
