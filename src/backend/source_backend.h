#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/http/body_tap.h"
#include "backend/operation_result.h"
#include "backend/types.h"

// What the migration engine may ask of a source: probe the bucket, list it,
// read an object's head, body, ACL and tags. Every operation runs through
// the normaliser and never fails outward.
class SourceBackend {
 public:
  virtual ~SourceBackend() = default;

  // Creates the service client; called once per process that uses the backend.
  virtual SourceBackend& _create_client() = 0;

  virtual OperationResult<ClientAnswer> is_bucket_exist() = 0;
  virtual OperationResult<bool> is_bucket_empty() = 0;
  virtual OperationResult<ListingPage> list_objects(const std::optional<std::string>& key_marker, int max_keys,
                                                    const std::string& prefix) = 0;
  virtual OperationResult<ListingPage> list_objects_for_eva(const std::optional<std::string>& key_marker,
                                                            int max_keys, const std::string& prefix) = 0;
  virtual OperationResult<ObjectMetadata> get_obj_metadata(const std::string& key) = 0;
  // Whether read_head_and_body is served: one read that answers everything a
  // head does and brings the first `limit` bytes of the body, the whole body
  // of a small object. Any failure of it says nothing that a head would not
  // say better: callers fall back to get_obj_metadata.
  virtual bool reads_head_and_body() const { return false; }
  // Names the service and bucket read (what a server has proven about its
  // answers holds for it alone).
  virtual std::string location() const { return ""; }
  virtual OperationResult<ObjectRead> read_head_and_body(const std::string& key, int64_t limit) = 0;
  // `pin` pins the read to one version of the object: a replaced object
  // fails it with status 412, whether the service refuses it or the answer
  // shows another entity tag.
  virtual OperationResult<Bytes> download(const std::string& key, int64_t expected_size,
                                          const std::optional<ByteRange>& byte_range = std::nullopt,
                                          const ReadPin& pin = {}) = 0;
  // Whether stream_download is served.
  virtual bool streams_download() const { return false; }
  // One read of the bytes of `range` (the range must end at the object's last
  // byte), pinned like download, whose body goes to `sink` as it arrives
  // instead of being held whole. A read sent again after a dropped connection
  // starts the body afresh (`sink.begin()`). When the sink stops the read the
  // result is a success that says nothing about the bytes: the sink knows.
  virtual OperationResult<Absent> stream_download(const std::string& key, ByteRange range,
                                                  const ReadPin& pin,
                                                  http::BodyTap& sink) = 0;
  virtual OperationResult<std::string> get_object_acl(const std::string& key) = 0;
  virtual OperationResult<TagMap> get_object_tagging(const std::string& key) = 0;
};
