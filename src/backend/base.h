#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/read_check.h"
#include "backend/destination_backend.h"
#include "backend/exception_handler.h"
#include "backend/operation_result.h"
#include "backend/source_backend.h"
#include "backend/types.h"
#include "backend/write_args.h"

// The frame every storage service's backend is built on. Concrete backends
// override the internal operations (leading underscore) they support; the
// public twins run them through the normaliser and never fail outward. The
// engine sees a backend only through the source or the destination
// interface, so the operations of the other side are out of its reach.
class Base : public SourceBackend, public DestinationBackend {
 public:
  Base(std::string bucket, std::string endpoint) : bucket(std::move(bucket)), endpoint(std::move(endpoint)) {}
  virtual ~Base() = default;

  // Creates the service client; called once per process that uses the backend.
  Base& _create_client() override = 0;

  // Internal operations. In Base each fails at once with
  // "Method not Allowed: " and its own name.
  virtual ClientAnswer _is_bucket_exist();
  virtual bool _is_bucket_empty();
  virtual ListingPage _list_objects(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix);
  virtual ListingPage _list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix);
  virtual ObjectMetadata _get_obj_metadata(const std::string& key);
  virtual ObjectRead _read_head_and_body(const std::string& key, int64_t limit);
  // `pin` pins the read to one version of the object: a replaced object
  // fails it with status 412, whether the service refuses it or the answer
  // shows another entity tag.
  virtual Bytes _download(const std::string& key, int64_t expected_size, const std::optional<ByteRange>& byte_range,
                          const ReadPin& pin);
  virtual Absent _stream_download(const std::string& key, ByteRange range, const ReadPin& pin,
                                  http::BodyTap& sink);
  virtual std::string _init_multipart(const std::string& key, const WriteArgs& args);
  virtual Absent _complete_multipart_upload(const std::string& key, const std::string& upload_id, PartList& parts);
  virtual PartEntry _upload_part(const std::string& key, const std::string& upload_id, int part_num,
                                 std::string_view data, const std::string& content_md5);
  virtual Absent _upload(const std::string& key, std::string_view data, const WriteArgs& args);
  virtual Absent _abort_multipart_upload(const std::string& key, const std::string& upload_id);
  virtual Absent _delete_object(const std::string& key);
  virtual std::string _get_object_acl(const std::string& key);
  virtual ClientAnswer _put_object_acl(const std::string& key, const std::string& acl);
  virtual TagMap _get_object_tagging(const std::string& key);
  virtual ClientAnswer _put_object_tagging(const std::string& key, const TagMap& tag_dict);

  // Public operations.
  OperationResult<ClientAnswer> is_bucket_exist() override;
  OperationResult<bool> is_bucket_empty() override;
  OperationResult<ListingPage> list_objects(const std::optional<std::string>& key_marker, int max_keys,
                                            const std::string& prefix) override;
  OperationResult<ListingPage> list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                                    const std::string& prefix) override;
  OperationResult<ObjectMetadata> get_obj_metadata(const std::string& key) override;
  OperationResult<ObjectRead> read_head_and_body(const std::string& key, int64_t limit) override;
  OperationResult<Bytes> download(const std::string& key, int64_t expected_size,
                                  const std::optional<ByteRange>& byte_range = std::nullopt,
                                  const ReadPin& pin = {}) override;
  OperationResult<Absent> stream_download(const std::string& key, ByteRange range,
                                          const ReadPin& pin, http::BodyTap& sink) override;
  OperationResult<std::string> init_multipart(const std::string& key, const WriteArgs& args) override;
  OperationResult<Absent> complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                                    PartList& parts) override;
  OperationResult<PartEntry> upload_part(const std::string& key, const std::string& upload_id, int part_num,
                                         std::string_view data, const std::string& content_md5) override;
  OperationResult<Absent> upload(const std::string& key, std::string_view data, const WriteArgs& args = {}) override;
  void abort_multipart_upload(const std::string& key, const std::string& upload_id) override;
  OperationResult<Absent> delete_object(const std::string& key) override;
  OperationResult<std::string> get_object_acl(const std::string& key) override;
  OperationResult<ClientAnswer> put_object_acl(const std::string& key, const std::string& acl) override;
  OperationResult<TagMap> get_object_tagging(const std::string& key) override;
  OperationResult<ClientAnswer> put_object_tagging(const std::string& key, const TagMap& tag_dict) override;

  std::string location() const override { return endpoint + "/" + bucket; }

  std::string bucket;
  std::string endpoint;
};

// Renders a byte range as a Range header value: "bytes=first-last", an
// absent end written as nothing; "" for no range or both ends absent.
std::string make_range_str(const std::optional<ByteRange>& range);
// What a read of `range` (the whole object when absent) pinned by `pin`
// asks for, to hold the answer to.
http::ReadAsk read_ask(const std::optional<ByteRange>& range, const ReadPin& pin);
