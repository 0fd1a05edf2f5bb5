#pragma once

#include <memory>
#include <string>

#include "backend/s3/s3_protocol_backend.h"

// The user-metadata entry under which a multipart copy keeps its source's
// entity tag; the destination reports it as the object's entity tag.
inline constexpr const char* NUV_CUSTOM_META_CHECKSUM = "vantu-checksum";

// The destination backend: a bucket of the NUV store, spoken to over S3.
class NUV_Service : public S3ProtocolBackend {
 public:
  NUV_Service(std::string access_key, std::string secret_key, std::string nuv_bucket, std::string nuv_endpoint)
      : S3ProtocolBackend(std::move(access_key), std::move(secret_key), std::move(nuv_bucket),
                          std::move(nuv_endpoint)) {}

  ListingPage _list_objects(const std::optional<std::string>& key_marker, int max_keys,
                            const std::string& prefix) override;
  ObjectMetadata _get_obj_metadata(const std::string& key) override;
  std::string _init_multipart(const std::string& key, const WriteArgs& args) override;
  Absent _complete_multipart_upload(const std::string& key, const std::string& upload_id, PartList& parts) override;
  PartEntry _upload_part(const std::string& key, const std::string& upload_id, int part_num, std::string_view data,
                         const std::string& content_md5) override;
  Absent _upload(const std::string& key, std::string_view data, const WriteArgs& args) override;
  Absent _delete_object(const std::string& key) override;
  ClientAnswer _put_object_acl(const std::string& key, const std::string& acl) override;
  ClientAnswer _put_object_tagging(const std::string& key, const TagMap& tag_dict) override;
  Absent _abort_multipart_upload(const std::string& key, const std::string& upload_id) override;
};
