#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/canned_acl.h"
#include "common/failures.h"
#include "backend/http/rest_client.h"
#include "backend/s3/s3_error_parser.h"
#include "backend/s3/s3_xml.h"
#include "backend/types.h"

// The S3 protocol on the REST client: path-style requests signed with
// Signature Version 4, the S3 API's requests and the parsing of its XML.
// One client serves every thread of a process; it keeps no per-call state.
class S3Client {
 public:
  // The REST client's settings (the endpoint, waits, retries and how
  // failures are reported) with the signing credentials; the signer and
  // the address style are the S3 client's own.
  struct Settings : http::RestClient::Settings {
    Settings() {
      service = NUV_SERVER;
      error_parser = s3errors::nuv_failure;
    }
    std::string access_key;
    std::string secret_key;
    bool sign_payload = false;  // else bodies go as UNSIGNED-PAYLOAD
  };

  struct HeadObjectAnswer {
    int64_t content_length = 0;
    std::optional<std::string> etag;  // quoted, as sent
    std::optional<std::string> storage_class;
    StringMap metadata;
    std::optional<std::string> content_type;
    StandardHeaders standard_headers;
    std::optional<std::string> last_modified;  // HTTP date
    std::optional<std::string> tagging_count;  // x-amz-tagging-count, as sent
  };

  // The head of an object read by a GET for its first bytes.
  struct StartAnswer {
    HeadObjectAnswer head;  // content_length is the whole object's
    Bytes body;             // its first bytes, all of them when `complete`
    bool complete = false;
  };

  struct PutOptions {
    StringMap metadata;
    std::optional<std::string> storage_class;
    std::optional<std::string> tagging;
    std::optional<std::string> acl;
    std::optional<std::string> content_type;
    StandardHeaders standard_headers;
    std::optional<std::string> content_md5;
  };

  explicit S3Client(const Settings& settings);

  ClientAnswer head_bucket(const std::string& bucket) const;
  // `marker` absent sends no marker; `encoding_url` asks for URL-encoded keys.
  s3xml::ListResult list_objects(const std::string& bucket, const std::optional<std::string>& marker,
                                 std::optional<int> max_keys, const std::optional<std::string>& prefix,
                                 bool encoding_url = false) const;
  HeadObjectAnswer head_object(const std::string& bucket, const std::string& key) const;
  // A GET of the first `limit` bytes (limit > 0). An empty object, which has
  // no first byte to ask for, answers 416 and raises that failure.
  StartAnswer get_object_start(const std::string& bucket, const std::string& key, int64_t limit) const;
  // The body of the object or range that `ask` names, held to the ask
  // (http::check_read_answer). When the announced length differs from
  // `expected_length`, prints the mismatch line and throws the mismatch failure.
  Bytes get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                   std::optional<int64_t> expected_length) const;
  // The same read with the body handed to `sink` as it arrives.
  void get_object_into(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                       int64_t expected_length, http::BodyTap& sink) const;
  std::vector<Grant> get_object_acl(const std::string& bucket, const std::string& key) const;
  std::vector<Grant> get_bucket_acl(const std::string& bucket) const;
  std::vector<std::pair<std::string, std::string>> get_object_tagging(const std::string& bucket,
                                                                       const std::string& key) const;
  std::string create_multipart_upload(const std::string& bucket, const std::string& key,
                                      const PutOptions& options) const;
  // Returns the ETag exactly as the service sent it, once it proved the
  // bytes stored (prove_stored_etag).
  std::string upload_part(const std::string& bucket, const std::string& key, const std::string& upload_id,
                          int part_number, std::string_view body, const std::string& content_md5) const;
  // Done when the answer is a CompleteMultipartUploadResult naming an
  // entity tag. Any other 200 (an empty body, an empty <ETag> as the RADOS
  // Gateway sends, a page of HTML, a document cut short), and a NoSuchUpload
  // (a retry after the service completed the upload but the answer was
  // lost), counts as done only when the object now stored under `key`
  // carries the entity tag that exactly these parts give.
  void complete_multipart_upload(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                 const PartList& parts) const;
  void abort_multipart_upload(const std::string& bucket, const std::string& key,
                              const std::string& upload_id) const;
  // With `options.content_md5`, the answer must prove the bytes stored
  // (prove_stored_etag).
  void put_object(const std::string& bucket, const std::string& key, std::string_view body,
                  const PutOptions& options) const;
  void delete_object(const std::string& bucket, const std::string& key) const;
  ClientAnswer put_object_acl(const std::string& bucket, const std::string& key, const std::string& acl) const;
  ClientAnswer put_object_tagging(const std::string& bucket, const std::string& key,
                                  const std::vector<std::pair<std::string, std::string>>& tags) const;

 private:
  // A GetObject of `range` (all of it when empty); `sink`, when given, takes the body.
  http::Response send_get(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                          std::optional<int64_t> expected_length, http::BodyTap* sink) const;
  bool holds_completed_upload(const std::string& bucket, const std::string& key, const PartList& parts) const;
  static void add_put_headers(http::Headers& headers, const PutOptions& options);

  http::RestClient rest_;
};
