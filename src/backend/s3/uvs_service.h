#pragma once

#include <memory>
#include <string>

#include "backend/base.h"
#include "backend/rest_common/source_frame.h"
#include "backend/s3/s3_client.h"

// The source backend for the UVS store: S3-compatible, listed with
// URL-encoded keys, the bucket's ACL standing for every object's, no tags.
class UVS_Service : public SourceFrame<Base> {
 public:
  UVS_Service(std::string access_key, std::string secret_key, std::string uvs_bucket, std::string uvs_endpoint);

  UVS_Service& _create_client() override;

  ClientAnswer _is_bucket_exist() override;
  bool _is_bucket_empty() override;
  ObjectMetadata _get_obj_metadata(const std::string& key) override;
  Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range,
                  const ReadPin& pin) override;
  bool streams_download() const override { return true; }
  Absent _stream_download(const std::string& key, ByteRange range, const ReadPin& pin,
                          http::BodyTap& sink) override;
  std::string _get_object_acl(const std::string& key) override;

  std::string uvs_endpoint;
  std::string uvs_bucket;
  std::string access_key;
  std::string secret_key;
  std::shared_ptr<const S3Client> client;

 protected:
  const SourceQuirks& quirks() const override;
  ListingPage listed_page(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix,
                          bool with_sizes) const override;

 private:
  const S3Client& connected() const;
};

// The settings of the UVS client: S3 with a signed payload, its own waits
// and its own failures.
S3Client::Settings uvs_client_settings(const std::string& endpoint, const std::string& access_key,
                                       const std::string& secret_key);
