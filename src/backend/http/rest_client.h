#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/failures.h"
#include "backend/http/endpoint.h"
#include "backend/http/read_check.h"
#include "backend/http/signer.h"
#include "backend/http/transport.h"
#include "backend/retry_policy.h"

namespace http {

// One call of a REST object API, before it has an address.
struct Call {
  const char* operation;  // for error texts: "HeadObject", ...
  std::string method;
  const std::string* bucket = nullptr;
  const std::string* key = nullptr;
  Headers query = {};  // raw names and values
  Headers headers = {};
  std::string_view body = {};
  // When set, a successful answer of another length comes back unread
  // (Response::length_mismatch).
  std::optional<int64_t> expected_length = {};
  std::optional<int64_t> max_length = {};  // a longer successful answer comes back unread
  BodyTap* tap = nullptr;  // sees each successful body as it arrives
  // For reads of an object's bytes: what the answer must prove before its
  // body is read (check_read_answer).
  std::optional<ReadAsk> read_ask = {};
  bool keeps_header_case = false;  // see Request::keeps_header_case
};

// Reads the failure that an answer reports, built the way the service's
// client reports it; nullopt when the answer is a success. A failure coded
// Throttled is sent again by the client after a pause.
using ErrorParser = std::function<std::optional<Failure>(const Call& call, const Response& response)>;

// Where the bucket goes: in the path ("host/bucket/key") or in the host
// name ("bucket.host/key").
enum class AddressingStyle { Path, VirtualHost };

// How a service at `endpoint_url` is addressed: by path when its host is an
// IP address or localhost (no bucket name can be put in front of those), by
// host name otherwise.
AddressingStyle addressing_for(const std::string& endpoint_url);

// The client that every service's dialect stands on: it builds the address,
// has the signer sign, sends, and tries again what is worth trying again,
// with back-off and the server's Retry-After. It keeps no per-call state, so
// one client serves every thread of a process.
class RestClient {
 public:
  struct Settings {
    std::string endpoint;  // scheme://host[:port][/base]
    AddressingStyle addressing = AddressingStyle::Path;
    // With virtual-host addressing, a bucket whose name holds a "." still
    // goes in the path: the service's wildcard certificate covers a single
    // label in front of its domain only.
    bool dotted_buckets_in_path = false;
    std::shared_ptr<const Signer> signer;
    ErrorParser error_parser;
    // The tag of the failures the client raises when no answer came, and
    // their codes for a refused connection and a connect timeout.
    std::string service;
    FailureCode connect_failure = FailureCode::Timeout;
    FailureCode connect_timeout = FailureCode::Timeout;
    long connect_timeout_s = 3;
    long read_timeout_s = 60;
    // Further requests after the first: when the service is overloaded or
    // dropped the connection, and when it could not be reached in time.
    int max_retries = retry::CLIENT_RETRIES_WHEN_OVERLOADED;
    int max_unreachable_retries = retry::CLIENT_RETRIES_WHEN_UNREACHABLE;
    retry::Backoff backoff;
    // Waits between requests; empty sleeps the calling thread.
    std::function<void(double seconds)> sleep;
  };

  explicit RestClient(Settings settings);

  const Endpoint& endpoint() const { return endpoint_; }

  // Sends `call` until it succeeds or is not worth another request; returns
  // the successful answer (or one whose length differs from the expected)
  // or throws the failure.
  Response send(const Call& call) const;

 private:
  OutgoingRequest address(const Call& call, std::string* url) const;
  Response send_once(const Call& call, OutgoingRequest& addressed, const std::string& url) const;
  // Waits before retry number `retry`, honouring the Retry-After of `response`.
  void pause(int retry, const Response* response) const;
  // `retries_spent`: the request was already sent again, as often as allowed.
  [[noreturn]] void raise_no_answer(const TransportError& error, const std::string& url, bool retries_spent) const;

  Settings settings_;
  Endpoint endpoint_;
};

// The query string as sent: encoded names and values sorted by name.
std::string query_string(const Headers& query);

}  // namespace http
