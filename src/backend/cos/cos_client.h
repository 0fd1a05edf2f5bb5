#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/cos/cos_xml.h"
#include "backend/http/object_calls.h"
#include "backend/http/rest_client.h"
#include "backend/types.h"

// The COS object API on the REST client, requests signed by
// CosRequestSigner. Every failure comes out as the COS service error (an
// error answer, error_answer_failure tagged COS) or the COS client error
// (cos_failures.h). One client serves every thread.
class CosClient {
 public:
  struct Settings {
    // A region ("ap-guangzhou"), reached at https://<bucket>.cos.<region>.myqcloud.com,
    // or an endpoint URL starting with http:// or https:// for private and
    // accelerated endpoints: virtual-host style for domain names, path style
    // for an IP address or localhost.
    std::string location;
    std::string access_key;
    std::string secret_key;
    long connect_timeout_s = 60;
    long read_timeout_s = 60;
    // Waits between requests; empty sleeps the calling thread.
    std::function<void(double seconds)> sleep;
  };

  // Where requests go: the endpoint URL and how the bucket is addressed.
  struct Target {
    std::string endpoint;
    http::AddressingStyle addressing;
  };
  // Throws the client error for a location that is neither a region nor an
  // http(s) URL.
  static Target target_of(const std::string& location);

  struct HeadAnswer {
    http::Headers headers;  // names as received, in the order received
    const std::string* header(std::string_view name) const;  // found without regard to case
  };

  explicit CosClient(Settings settings);

  ClientAnswer head_bucket(const std::string& bucket) const;
  cos_xml::ListPage list_objects(const std::string& bucket, const std::string& marker, std::optional<int> max_keys,
                                 const std::string& prefix) const;
  HeadAnswer head_object(const std::string& bucket, const std::string& key) const;
  // The whole object or the range that `ask` names, held to the ask.
  http::ObjectRead get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask) const;
  // The canned ACL: the x-cos-acl header when the answer has one (an object
  // that follows its bucket says "default" there), else read from the grants.
  std::string get_object_acl(const std::string& bucket, const std::string& key) const;
  std::string get_bucket_acl(const std::string& bucket) const;
  // The object's tags in the answer's order; none for an object without a
  // tag set (the service's 404 NoSuchTagSet).
  std::vector<std::pair<std::string, std::string>> get_object_tagging(const std::string& bucket,
                                                                       const std::string& key) const;

 private:
  http::Response send(const http::Call& call) const;
  std::string canned_acl(const http::Call& call) const;
  template <class Parse>
  auto parse(const char* operation, const std::string& body, Parse parse_body) const -> decltype(parse_body(body));

  http::RestClient rest_;
};
