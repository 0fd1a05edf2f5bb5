#pragma once

#include <memory>
#include <string>

#include "backend/base.h"
#include "backend/obs/obs_client.h"
#include "backend/rest_common/source_frame.h"

// The source backend for the OBS service: reads a bucket through the OBS
// client and turns every answer of status 300 or more into the failure
// carrying its "OBS_ERROR:" text, which the normaliser tries again. OBS tags
// are not read; the write side keeps Base's refusal.
class OBS_Service : public SourceFrame<Base> {
 public:
  OBS_Service(std::string access_key, std::string secret_key, std::string obs_bucket, std::string obs_url);

  OBS_Service& _create_client() override;

  ClientAnswer _is_bucket_exist() override;
  bool _is_bucket_empty() override;
  ObjectMetadata _get_obj_metadata(const std::string& key) override;
  Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range,
                  const ReadPin& pin) override;
  std::string _get_object_acl(const std::string& key) override;

  ObsClient::Settings settings;  // `server`, `ak` and `sk`; the client is made from them
  std::shared_ptr<const ObsClient> obsClient;

 protected:
  const SourceQuirks& quirks() const override;
  ListingPage listed_page(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix,
                          bool with_sizes) const override;

 private:
  const ObsClient& connected() const;
};
