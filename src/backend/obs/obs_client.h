#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backend/http/rest_client.h"
#include "backend/obs/obs_answer.h"

// The OBS object API in the service's native dialect ("x-obs-" headers),
// on the REST client: requests signed by ObsRequestSigner, the bucket in
// the host name for domain endpoints and in the path for an IP address or
// localhost. Every answer comes back as an ObsAnswer, error answers
// included; only a request that got no answer fails (an ordinary failure of
// no service). Overloaded answers (429, 5xx) are asked again after a pause
// first, and come back as a failure carrying their OBS error text when the
// service stays overloaded. One client serves every thread.
class ObsClient {
 public:
  struct Settings {
    std::string endpoint;  // [scheme://]host[:port]; https when no scheme is given
    std::string access_key;
    std::string secret_key;
    long connect_timeout_s = 60;
    long read_timeout_s = 60;
    // Waits between requests; empty sleeps the calling thread.
    std::function<void(double seconds)> sleep;
  };

  explicit ObsClient(const Settings& settings);

  ObsAnswer head_bucket(const std::string& bucket) const;
  // Empty texts and an unset max_keys are not sent; encoding-type "url"
  // always is.
  ObsAnswer list_objects(const std::string& bucket, const std::string& marker, std::optional<int> max_keys,
                         const std::string& prefix) const;
  ObsAnswer head_object(const std::string& bucket, const std::string& key) const;
  // The whole object or the range that `ask` names, held to the ask.
  // A successful answer of another length than `expected_length` comes back
  // unread (ObsAnswer::length_mismatch).
  ObsAnswer get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                       int64_t expected_length) const;
  ObsAnswer get_object_acl(const std::string& bucket, const std::string& key) const;

  // The URL a srcUrl names: https:// is assumed when it names no scheme.
  static std::string endpoint_url(const std::string& endpoint);

 private:
  ObsAnswer send(const http::Call& call) const;

  http::RestClient rest_;
};
