#pragma once

#include <memory>
#include <string>

#include "backend/base.h"
#include "backend/s3/s3_client.h"

// The source backend for any service that speaks the S3 protocol.
class S3_Service : public Base {
 public:
  S3_Service(std::string access_key, std::string secret_key, std::string s3_bucket, std::string s3_endpoint);

  S3_Service& _create_client() override;

  ClientAnswer _is_bucket_exist() override;
  bool _is_bucket_empty() override;
  ListingPage _list_objects(const std::optional<std::string>& key_marker, int max_keys,
                            const std::string& prefix) override;
  ListingPage _list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                    const std::string& prefix) override;
  ObjectMetadata _get_obj_metadata(const std::string& key) override;
  Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range) override;
  std::string _get_object_acl(const std::string& key) override;
  TagMap _get_object_tagging(const std::string& key) override;

  std::string access_key;
  std::string secret_key;
  std::shared_ptr<const S3Client> client;

 protected:
  const S3Client& connected() const;
};

// The settings of the S3-protocol client of the S3 source and the destination.
S3Client::Settings s3_client_settings(const std::string& endpoint, const std::string& access_key,
                                      const std::string& secret_key);
