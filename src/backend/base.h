#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/exception_handler.h"
#include "backend/operation_result.h"
#include "backend/types.h"

// The uniform interface over every storage service. Concrete backends
// override the internal operations (leading underscore) they support; the
// public twins run them through the normaliser and never fail outward.
class Base {
 public:
  Base(std::string bucket, std::string endpoint) : bucket(std::move(bucket)), endpoint(std::move(endpoint)) {}
  virtual ~Base() = default;

  // Creates the service client; called once per process that uses the backend.
  virtual Base& _create_client() = 0;

  // Internal operations. In Base each fails at once with
  // "Method not Allowed: " and its own name.
  virtual ClientAnswer _is_bucket_exist();
  virtual bool _is_bucket_empty();
  virtual ListingPage _list_objects(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix);
  virtual ListingPage _list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix);
  virtual ObjectMetadata _get_obj_metadata(const std::string& key);
  // `if_match` pins the read to the version with that entity tag (quoted):
  // the service refuses it with status 412 once the object was replaced.
  virtual Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range,
                          const std::optional<std::string>& if_match);
  virtual std::string _init_multipart(const std::string& key, const std::optional<StringMap>& meta,
                                      const std::optional<std::string>& tagging,
                                      const std::optional<std::string>& storage_class,
                                      const std::optional<std::string>& acl,
                                      const std::optional<std::string>& content_type);
  virtual Absent _complete_multipart_upload(const std::string& key, const std::string& upload_id, PartList& parts);
  virtual PartEntry _upload_part(const std::string& key, const std::string& upload_id, int part_num,
                                 std::string_view data, const std::string& content_md5);
  virtual Absent _upload(const std::string& key, std::string_view data, const std::optional<StringMap>& meta,
                         const std::optional<std::string>& storage_class, const std::optional<std::string>& tagging,
                         const std::optional<std::string>& acl, const std::optional<std::string>& content_type,
                         const std::optional<std::string>& content_md5);
  virtual Absent _delete_object(const std::string& key);
  virtual std::string _get_object_acl(const std::string& key);
  virtual ClientAnswer _put_object_acl(const std::string& key, const std::string& acl);
  virtual TagMap _get_object_tagging(const std::string& key);
  virtual ClientAnswer _put_object_tagging(const std::string& key, const TagMap& tag_dict);

  // Public operations.
  OperationResult<ClientAnswer> is_bucket_exist();
  OperationResult<bool> is_bucket_empty();
  OperationResult<ListingPage> list_objects(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix);
  OperationResult<ListingPage> list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                                    const std::string& prefix);
  OperationResult<ObjectMetadata> get_obj_metadata(const std::string& key);
  OperationResult<Bytes> download(const std::string& key, int64_t expected_size,
                                  const std::optional<ByteRange>& byte_range = std::nullopt,
                                  const std::optional<std::string>& if_match = std::nullopt);
  OperationResult<std::string> init_multipart(const std::string& key, const std::optional<StringMap>& metadata,
                                              const std::optional<std::string>& tagging,
                                              const std::optional<std::string>& storage_class,
                                              const std::optional<std::string>& acl,
                                              const std::optional<std::string>& content_type);
  OperationResult<Absent> complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                                    PartList& parts);
  OperationResult<PartEntry> upload_part(const std::string& key, const std::string& upload_id, int part_num,
                                         std::string_view data, const std::string& content_md5);
  OperationResult<Absent> upload(const std::string& key, std::string_view data,
                                 const std::optional<StringMap>& metadata = std::nullopt,
                                 const std::optional<std::string>& storage_class = std::nullopt,
                                 const std::optional<std::string>& tagging = std::nullopt,
                                 const std::optional<std::string>& acl = std::nullopt,
                                 const std::optional<std::string>& content_type = std::nullopt,
                                 const std::optional<std::string>& content_md5 = std::nullopt);
  OperationResult<Absent> delete_object(const std::string& key);
  OperationResult<std::string> get_object_acl(const std::string& key);
  OperationResult<ClientAnswer> put_object_acl(const std::string& key, const std::string& acl);
  OperationResult<TagMap> get_object_tagging(const std::string& key);
  OperationResult<ClientAnswer> put_object_tagging(const std::string& key, const TagMap& tag_dict);

  std::string bucket;
  std::string endpoint;
};

// Renders a byte range as a Range header value: "bytes=first-last", an
// absent end written as nothing; "" for no range or both ends absent.
std::string make_range_str(const std::optional<ByteRange>& range);
