#pragma once

#include <memory>
#include <string>

#include "backend/base.h"
#include "backend/oss/oss_client.h"
#include "backend/rest_common/source_frame.h"

// The source backend for the OSS service: reads a bucket through the OSS
// client; the write side keeps Base's refusal.
class OSS_Service : public SourceFrame<Base> {
 public:
  static constexpr const char* OSS_CUSTOM_META_PREFIX = "x-oss-meta-";

  OSS_Service(std::string access_key, std::string secret_key, std::string oss_bucket, std::string oss_endpoint);

  OSS_Service& _create_client() override;

  ClientAnswer _is_bucket_exist() override;
  bool _is_bucket_empty() override;
  ObjectMetadata _get_obj_metadata(const std::string& key) override;
  Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range,
                  const ReadPin& pin) override;
  std::string _get_object_acl(const std::string& key) override;

  OssClient::Settings auth;  // credentials and endpoint; the client is made from them
  std::shared_ptr<const OssClient> client;

 protected:
  const SourceQuirks& quirks() const override;
  ListingPage listed_page(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix,
                          bool with_sizes) const override;
  TagList read_tags(const std::string& key) const override;

 private:
  const OssClient& connected() const;
};
