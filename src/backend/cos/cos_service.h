#pragma once

#include <memory>
#include <string>

#include "backend/base.h"
#include "backend/cos/cos_client.h"
#include "backend/rest_common/source_frame.h"

// The source backend for the COS service: reads a bucket through the COS
// client; the write side keeps Base's refusal. `srcUrl` names the region, or
// the endpoint URL itself for private and accelerated endpoints.
class COS_Service : public SourceFrame<Base> {
 public:
  static constexpr const char* COS_CUSTOM_META_PREFIX = "x-cos-meta-";

  COS_Service(std::string access_key, std::string secret_key, std::string cos_bucket, std::string cos_region);

  COS_Service& _create_client() override;

  ClientAnswer _is_bucket_exist() override;
  bool _is_bucket_empty() override;
  ObjectMetadata _get_obj_metadata(const std::string& key) override;
  Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range,
                  const ReadPin& pin) override;
  std::string _get_object_acl(const std::string& key) override;

  // The Range header value of a read: "" for the whole object.
  static std::string _make_range_string(const std::optional<ByteRange>& range) { return make_range_str(range); }

  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string cos_bucket;
  // Transport settings of the client made by _create_client (tests shorten them).
  long connect_timeout_s = 60;
  long read_timeout_s = 60;
  std::function<void(double seconds)> sleep;
  std::shared_ptr<const CosClient> client;

 protected:
  const SourceQuirks& quirks() const override;
  ListingPage listed_page(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix,
                          bool with_sizes) const override;
  TagList read_tags(const std::string& key) const override;

 private:
  const CosClient& connected() const;
};
