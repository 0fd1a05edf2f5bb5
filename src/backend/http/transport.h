#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/body_tap.h"

// One HTTP exchange over libcurl. Calls lease curl handles from one pool of
// the process, so connections stay open and are reused across calls,
// threads and tasks.
namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

struct Request {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;
  Headers headers;
  std::string_view body;  // sent for PUT and POST; must outlive the call
  // When set, a successful answer whose Content-Length differs is cut off
  // before its body is read (Response::length_mismatch).
  std::optional<int64_t> expected_length;
  // When set, a successful answer announcing more, or whose body runs past
  // it (chunked, or longer than announced), is cut off the same way.
  std::optional<int64_t> max_length;
  BodyTap* tap = nullptr;  // optional; sees 2xx bodies only
  // Optional; sees the headers of a 2xx answer before any of its body and
  // throws to refuse it: the body is then never read, and perform rethrows.
  std::function<void(const Response&)> check_headers;
  // Whether the answer also keeps its header names as the service wrote
  // them (Response::headers_as_sent).
  bool keeps_header_case = false;
};

struct Response {
  long status = 0;
  std::string reason;
  Headers headers;  // names lower-cased, in the order received
  // The same headers with their names as the service wrote them, for the
  // services whose user-metadata names keep their case; kept only when the
  // request asks for it (Request::keeps_header_case).
  Headers headers_as_sent;
  std::string body;
  bool length_mismatch = false;
  bool stopped = false;  // the tap stopped the body before its end
  int64_t announced_length = -1;

  const std::string* header(std::string_view lower_name) const;
};

struct Options {
  long connect_timeout_s = 3;
  long read_timeout_s = 60;  // longest wait for the next byte
};

// A request that got no complete answer.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { Connect, ConnectTimeout, ReadTimeout, Closed, Other };
  TransportError(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
  Kind kind;
};

// The value of the first header named `name`, compared without regard to
// case; nullptr when there is none.
const std::string* find_header(const Headers& headers, std::string_view name);

// Sends `request` and reads the whole answer. Throws TransportError.
Response perform(const Request& request, const Options& options);

}  // namespace http
