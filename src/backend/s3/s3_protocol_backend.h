#pragma once

#include <memory>
#include <string>

#include "backend/base.h"
#include "backend/s3/s3_client.h"

// What the S3 source and the NUV destination share: the S3-protocol client
// made with the same settings, and the reads that both make the same way.
class S3ProtocolBackend : public Base {
 public:
  S3ProtocolBackend(std::string access_key, std::string secret_key, std::string bucket, std::string endpoint);

  S3ProtocolBackend& _create_client() override;

  ClientAnswer _is_bucket_exist() override;
  bool _is_bucket_empty() override;
  ListingPage _list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                    const std::string& prefix) override;
  Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range,
                  const ReadPin& pin) override;
  bool streams_download() const override { return true; }
  Absent _stream_download(const std::string& key, ByteRange range, const ReadPin& pin,
                          http::BodyTap& sink) override;

  std::string access_key;
  std::string secret_key;
  std::shared_ptr<const S3Client> client;

 protected:
  const S3Client& connected() const;
  // One listing page with real keys, and their sizes when `with_sizes`.
  ListingPage list_page(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix,
                        bool with_sizes = false) const;
};

// The settings of the S3-protocol client of the S3 source and the destination.
S3Client::Settings s3_client_settings(const std::string& endpoint, const std::string& access_key,
                                      const std::string& secret_key);
