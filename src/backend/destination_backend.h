#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/operation_result.h"
#include "backend/types.h"
#include "backend/write_args.h"

// What the migration engine may ask of a destination: probe the bucket,
// read an object's head, write objects in one request or in parts, and set
// an object's tags or ACL. Every operation but the abort runs through the
// normaliser and never fails outward.
class DestinationBackend {
 public:
  virtual ~DestinationBackend() = default;

  // Creates the service client; called once per process that uses the backend.
  virtual DestinationBackend& _create_client() = 0;

  virtual OperationResult<ClientAnswer> is_bucket_exist() = 0;
  virtual OperationResult<bool> is_bucket_empty() = 0;
  virtual OperationResult<ObjectMetadata> get_obj_metadata(const std::string& key) = 0;
  // One page of the bucket's keys after `key_marker`, with their sizes and times.
  virtual OperationResult<ListingPage> list_objects_for_eva(const std::optional<std::string>& key_marker,
                                                            int max_keys, const std::string& prefix) = 0;

  virtual OperationResult<Absent> upload(const std::string& key, std::string_view data,
                                         const WriteArgs& args = {}) = 0;
  // `args.content_md5` is not used: each part carries its own.
  virtual OperationResult<std::string> init_multipart(const std::string& key, const WriteArgs& args) = 0;
  virtual OperationResult<PartEntry> upload_part(const std::string& key, const std::string& upload_id,
                                                 int part_num, std::string_view data,
                                                 const std::string& content_md5) = 0;
  // Empties `parts` once the service accepted them.
  virtual OperationResult<Absent> complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                                            PartList& parts) = 0;
  // Gives up an unfinished multipart upload in one request and throws on
  // failure: the transfer tries it once, whatever its outcome, so the
  // normaliser's retries have no place here.
  virtual void abort_multipart_upload(const std::string& key, const std::string& upload_id) = 0;

  virtual OperationResult<Absent> delete_object(const std::string& key) = 0;
  virtual OperationResult<ClientAnswer> put_object_acl(const std::string& key, const std::string& acl) = 0;
  virtual OperationResult<ClientAnswer> put_object_tagging(const std::string& key, const TagMap& tag_dict) = 0;
};
