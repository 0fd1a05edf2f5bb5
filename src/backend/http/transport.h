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
  // For reads of an object's bytes: a successful answer must bring exactly
  // this many body bytes, counted as they arrive, whatever its framing says
  // (Content-Length, chunked, both, or neither and a close). One that
  // announces another length is cut off before its body is read, one that
  // runs past it is cut off there, and one that ends short is refused once
  // it ends (Response::length_mismatch). Its body is held in a buffer sized
  // from this length, never from the announced one.
  std::optional<int64_t> expected_length;
  // When set, a successful answer announcing more, or whose body runs past
  // it (chunked, or longer than announced), is cut off the same way.
  std::optional<int64_t> max_length;
  // Whether a successful answer's body is an object's bytes although the
  // request names neither length above (either implies it); every other
  // body is held to MAX_ANSWER_BYTES.
  bool object_bytes = false;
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
  int64_t received = 0;  // body bytes of the final answer, as counted
  // The length that disproves an answer marked length_mismatch: the
  // announced one when the body was never read, else the bytes counted.
  int64_t mismatched_length = -1;

  const std::string* header(std::string_view lower_name) const;
};

struct Options {
  long connect_timeout_s = 3;
  // Longest wait for the next byte; also the window over which a read must
  // keep to the floor rate (set_read_floor).
  long read_timeout_s = 60;
};

// The most body bytes kept of an answer that holds no object bytes (listing
// pages, tag sets, ACLs, error documents, multipart answers): far above
// any such answer a service sends (a page of 1000 keys of 1024 bytes each,
// URL-encoded, stays under 4 MiB), far below what would strain memory.
// An answer announcing or bringing more fails its request.
inline constexpr int64_t MAX_ANSWER_BYTES = 8L * 1024 * 1024;

// The slowest pace, in bytes per second, at which the body of an answer to
// a GET may arrive: a read that stays below it for a whole read timeout
// fails as a read timeout does, and is sent again like one. The process
// has one floor (by default that of a run that sets no minReadRate(KB/s));
// requests sent afterwards keep to the one set last.
inline constexpr long DEFAULT_READ_FLOOR = 1024;
void set_read_floor(long bytes_per_second);
long read_floor();

// A request that got no complete answer.
class TransportError : public std::runtime_error {
 public:
  // Oversized: an answer with no object bytes ran past MAX_ANSWER_BYTES.
  enum class Kind { Connect, ConnectTimeout, ReadTimeout, Closed, Oversized, Other };
  TransportError(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
  Kind kind;
};

// The value of the first header named `name`, compared without regard to
// case; nullptr when there is none.
const std::string* find_header(const Headers& headers, std::string_view name);

// Sends `request` and reads the whole answer. Throws TransportError.
Response perform(const Request& request, const Options& options);

}  // namespace http
