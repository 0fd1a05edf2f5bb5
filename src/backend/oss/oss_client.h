#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/object_calls.h"
#include "backend/http/rest_client.h"
#include "backend/oss/oss_xml.h"
#include "backend/types.h"

// The OSS object API on the REST client: requests signed by
// OssRequestSigner, the bucket in the host name for domain endpoints and in
// the path for an IP address or localhost. Every failure comes out as the
// client's service error (an error answer), request error (no answer) or
// client error (oss_failures.h). One client serves every thread.
class OssClient {
 public:
  struct Settings {
    std::string endpoint;  // [scheme://]host[:port]; http when no scheme is given
    std::string access_key;
    std::string secret_key;
    // Signs V4 for this region whatever the host; unset, the region comes
    // from the endpoint's host (V1 when it names none).
    std::optional<std::string> region;
    long connect_timeout_s = 60;
    long read_timeout_s = 60;
    // Waits between requests; empty sleeps the calling thread.
    std::function<void(double seconds)> sleep;
  };

  struct HeadAnswer {
    std::optional<int64_t> content_length;  // none when the answer had no valid Content-Length
    std::string content_type;
    std::string etag;           // without its double quotes
    http::Headers headers;      // names as received
    const std::string* header(std::string_view name) const;  // found without regard to case
  };

  explicit OssClient(Settings settings);

  ClientAnswer get_bucket_info(const std::string& bucket) const;
  oss_xml::ListPage list_objects(const std::string& bucket, const std::string& marker, std::optional<int> max_keys,
                                 const std::string& prefix) const;
  HeadAnswer head_object(const std::string& bucket, const std::string& key) const;
  // The whole object or the range that `ask` names, held to the ask.
  http::ObjectRead get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask) const;
  std::string get_object_acl(const std::string& bucket, const std::string& key) const;
  std::string get_bucket_acl(const std::string& bucket) const;
  std::vector<std::pair<std::string, std::string>> get_object_tagging(const std::string& bucket,
                                                                       const std::string& key) const;

 private:
  http::Response send(const http::Call& call) const;
  template <class Parse>
  auto parse(const char* operation, const std::string& body, Parse parse_body) const -> decltype(parse_body(body));

  http::RestClient rest_;
};
