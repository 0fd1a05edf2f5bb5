/*
 * Declares a source backend that layers its own head, listing, tag and ACL reads on the shared
 * source frame, with the constructor only handing its four strings on to that frame.
 */
#pragma once

#include <string>

#include "backend/rest_common/source_frame.h"
#include "backend/s3/s3_protocol_backend.h"

// The source backend for any service that speaks the S3 protocol.
class S3_Service : public SourceFrame<S3ProtocolBackend> {
 public:
  S3_Service(std::string access_key, std::string secret_key, std::string s3_bucket, std::string s3_endpoint)
      : SourceFrame(std::move(access_key), std::move(secret_key), std::move(s3_bucket), std::move(s3_endpoint)) {}

  ObjectMetadata _get_obj_metadata(const std::string& key) override;
  // Callers consult this before using read_head_and_body, so it must stay true only while the
  // _read_head_and_body override is served.
  bool reads_head_and_body() const override { return true; }
  ObjectRead _read_head_and_body(const std::string& key, int64_t limit) override;
  std::string _get_object_acl(const std::string& key) override;

 protected:
  const SourceQuirks& quirks() const override;
  ListingPage listed_page(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix,
                          bool with_sizes) const override;
  TagList read_tags(const std::string& key) const override;
};
