#include "backend/http/transport.h"

#include "backend/http/endpoint_watch.h"
#include "backend/http/header_lines.h"
#include "backend/http/traffic_policy.h"
#include "backend/http/transfer_driver.h"
#include "backend/request_to_sign.h"

#include "common/body_buffers.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace http {

namespace {

// Transfer handles of the whole process: an easy handle, the driver that
// runs its transfers (and keeps their open connections) and the buffers of
// its header lines. A call leases one and gives it back, so connections
// outlive the threads (and thread pools) that opened them, with one short
// lock per call rather than a shared connection cache locked throughout
// every transfer.
struct TransferHandle {
  CURL* easy = nullptr;
  TransferDriver driver;
  HeaderLines header_lines;

  TransferHandle() = default;
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;
  // The driver, destroyed after this, closes the connections it kept.
  ~TransferHandle() { curl_easy_cleanup(easy); }
};

class HandlePool {
 public:
  HandlePool() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  TransferHandle* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        TransferHandle* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<TransferHandle>();
    h->easy = curl_easy_init();
    if (!h->easy) throw std::runtime_error("Fail to create an HTTP handle");
    return h.release();
  }
  void release(TransferHandle* h) {
    std::lock_guard lock(mutex_);
    free_.push_back(h);
  }

 private:
  std::mutex mutex_;
  std::vector<TransferHandle*> free_;
};

// Never destroyed: calls on other threads may still be running at exit.
HandlePool& handle_pool() {
  static HandlePool* pool = new HandlePool;
  return *pool;
}

// A handle leased for one call. One whose transfer did not end in a whole,
// accepted answer is destroyed rather than given back, and its connections
// with it: what such a connection still holds (the rest of a body, an
// answer arriving late) would be read as the answer to the next request.
class LeasedHandle {
 public:
  LeasedHandle() : h_(handle_pool().acquire()) { curl_easy_reset(h_->easy); }
  ~LeasedHandle() {
    if (discarded_)
      delete h_;
    else
      handle_pool().release(h_);
  }
  LeasedHandle(const LeasedHandle&) = delete;
  LeasedHandle& operator=(const LeasedHandle&) = delete;
  CURL* get() const { return h_->easy; }
  TransferDriver& driver() const { return h_->driver; }
  HeaderLines& header_lines() const { return h_->header_lines; }
  void discard() { discarded_ = true; }

 private:
  TransferHandle* h_;
  bool discarded_ = false;
};

struct Exchange {
  const Request* request;
  Response* response;
  bool success = false;     // the final answer is a 2xx
  bool tapping = false;     // the answer is a success and the request has a tap
  bool keeps_body = true;   // false when the tap takes the body alone
  bool oversized = false;   // an answer without object bytes ran past MAX_ANSWER_BYTES
  int64_t body_limit = MAX_ANSWER_BYTES;  // the most body bytes the answer may bring
  // Thrown inside a callback (by the tap, the header check, or an
  // allocation): it must not cross curl, so it is raised once curl returns.
  std::exception_ptr error = nullptr;
};

void refuse_length(Exchange& x, int64_t length) {
  x.response->length_mismatch = true;
  x.response->mismatched_length = length;
}

// Whether the final answer's body holds object bytes, held to the length
// the request names rather than to MAX_ANSWER_BYTES.
bool holds_object_bytes(const Exchange& x) {
  const Request& r = *x.request;
  return x.success && (r.object_bytes || r.expected_length || r.max_length);
}

// Called when the last header of the final answer has arrived; false cuts
// the transfer off before its body.
bool on_headers_complete(Exchange& x) {
  Response& r = *x.response;
  const std::string* length = r.header("content-length");
  if (length) {
    try {
      r.announced_length = std::stoll(*length);
    } catch (...) {
      r.announced_length = -1;
    }
  }
  x.success = r.status >= 200 && r.status < 300;
  const auto& request = *x.request;
  const int64_t announced = r.announced_length;
  if (x.success && ((request.expected_length && announced >= 0 && announced != *request.expected_length) ||
                    (request.max_length && announced > *request.max_length))) {
    refuse_length(x, announced);
    return false;  // the body is never read
  }
  x.body_limit = !holds_object_bytes(x)    ? MAX_ANSWER_BYTES
                 : request.expected_length ? *request.expected_length
                 : request.max_length      ? *request.max_length
                                           : std::numeric_limits<int64_t>::max();
  if (!holds_object_bytes(x) && announced > MAX_ANSWER_BYTES && request.method != "HEAD") {
    x.oversized = true;
    return false;
  }
  if (x.success && request.check_headers) request.check_headers(r);
  x.tapping = x.success && request.tap;
  if (x.tapping) request.tap->begin();
  x.keeps_body = !(x.tapping && request.tap->takes_body());
  if (!x.keeps_body || request.method == "HEAD") return true;
  // The body's buffer is sized once: for object bytes from the length the
  // read expects, otherwise from the announced length within the limit.
  if (x.success && request.expected_length && *request.expected_length > 0) {
    const auto capacity = static_cast<size_t>(*request.expected_length);
    r.body = body_buffers::take(capacity);
    r.body.reserve(capacity);
  } else if (announced > 0) {
    r.body.reserve(static_cast<size_t>(std::min(announced, x.body_limit)));
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads one header line; a new answer (after 100 Continue or a redirect)
// replaces the previous one.
void read_header_line(Exchange& x, std::string_view line) {
  Response& r = *x.response;
  if (line.starts_with("HTTP/")) {
    r.headers.clear();
    r.headers.reserve(16);  // most answers carry fewer: one allocation
    r.headers_as_sent.clear();
    r.reason.clear();
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? std::string_view::npos : line.find(' ', sp1 + 1);
    if (sp1 != std::string_view::npos) {
      long status = 0;
      std::from_chars(line.data() + sp1 + 1, line.data() + line.size(), status);
      r.status = status;
    }
    if (sp2 != std::string_view::npos) r.reason = trimmed(line.substr(sp2 + 1));
    return;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (x.request->keeps_header_case) r.headers_as_sent.emplace_back(name, value);
    signing::lower_in_place(r.headers.emplace_back(name, value).first);
  }
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  try {
    if (line != "\r\n" && line != "\n") {
      read_header_line(x, line);
    } else if (x.response->status < 100 || x.response->status >= 200) {
      if (!on_headers_complete(x)) return 0;
    }
  } catch (...) {
    x.error = std::current_exception();
    return 0;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  Response& r = *x.response;
  r.received += static_cast<int64_t>(size * n);
  if (r.received > x.body_limit) {
    // Whatever the framing said, nothing past the bytes asked for is read.
    if (holds_object_bytes(x))
      refuse_length(x, r.received);
    else
      x.oversized = true;
    return 0;
  }
  try {
    if (x.keeps_body) r.body.append(data, size * n);
    if (!x.tapping || x.request->tap->feed({data, size * n})) return size * n;
  } catch (...) {
    x.error = std::current_exception();
    return 0;
  }
  r.stopped = true;
  return 0;
}

TransportError classify(CURLcode rc, CURL* h, const char* error_text) {
  using Kind = TransportError::Kind;
  const std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError(Kind::Connect, text);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      return TransportError(connected == 0 ? Kind::ConnectTimeout : Kind::ReadTimeout, text);
    }
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return TransportError(Kind::Closed, text);
    default:
      return TransportError(Kind::Other, text);
  }
}

// Whether the endpoint gave no answer at all: no connection, or nothing in time.
bool no_answer(CURLcode rc, CURL* h) {
  if (rc == CURLE_OK) return false;
  using Kind = TransportError::Kind;
  const Kind kind = classify(rc, h, "").kind;
  return kind == Kind::Connect || kind == Kind::ConnectTimeout || kind == Kind::ReadTimeout;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return &v;
  return nullptr;
}

const std::string* Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

namespace {

std::atomic<long> process_read_floor{DEFAULT_READ_FLOOR};

}  // namespace

void set_read_floor(long bytes_per_second) {
  process_read_floor.store(std::max(1L, bytes_per_second), std::memory_order_relaxed);
}

long read_floor() { return process_read_floor.load(std::memory_order_relaxed); }

namespace {

// curl allocates its receive and send buffers afresh for every transfer, so
// large ones only where the body is known to be large: fewer, larger reads
// for bodies of many megabytes, and no half-megabyte allocation for the
// small answers most requests get. An answer of unknown size (one read only
// up to a limit) gets a middle size.
void set_buffer_sizes(CURL* h, const Request& request) {
  constexpr int64_t LARGE_BUFFER = 512L * 1024;
  constexpr int64_t MIDDLE_BUFFER = 64L * 1024;
  constexpr int64_t SMALL_BUFFER = 16L * 1024;  // curl's default, and its smallest upload buffer
  const int64_t answer = request.expected_length ? std::min(*request.expected_length, LARGE_BUFFER)
                         : request.max_length    ? std::min(*request.max_length, MIDDLE_BUFFER)
                                                 : 0;
  if (answer > SMALL_BUFFER) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(answer));
  if (request.body.size() <= static_cast<size_t>(SMALL_BUFFER))
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(SMALL_BUFFER));
}

}  // namespace

Response perform(const Request& request, const Options& options) {
  LeasedHandle lease;
  CURL* h = lease.get();
  Response response;
  Exchange x{&request, &response};
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "//" or "/../"
  // An object's bytes are copied as stored, whatever its Content-Encoding
  // says: nothing asks for an encoding, and none is ever undone.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // HTTP/2 answers carry no reason phrase, which error texts quote.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  // A read must keep to the floor rate over the read timeout; other
  // requests only have to go on (a server may take long to answer one,
  // sending a blank now and then to show it works on it).
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.method == "GET" ? read_floor() : 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.read_timeout_s);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  set_buffer_sizes(h, request);

  // "Expect:" asks for no 100-continue round trip; an empty "Content-Type:"
  // keeps curl from naming a form type for a PUT without one.
  const bool typeless_put = request.method == "PUT" && !find_header(request.headers, "content-type");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER,
                   typeless_put ? lease.header_lines().build(request.headers, {"Expect:", "Content-Type:"})
                                : lease.header_lines().build(request.headers, {"Expect:"}));

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    // The body is sent from memory; curl sends a small one (under 64 KiB) in
    // the same write as the headers. A PUT names its method and sends no
    // content type unless the request has one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    if (request.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  TrafficPolicy* const policy = traffic_policy();
  if (policy) policy->before_send(static_cast<int64_t>(request.body.size()));
  const CURLcode rc = lease.driver().run(h);
  if (policy) policy->after_receive(response.received);
  EndpointWatch::note(request.url, no_answer(rc, h));
  if (rc == CURLE_OK && holds_object_bytes(x) && request.expected_length &&
      response.received != *request.expected_length)
    refuse_length(x, response.received);  // the answer ended short
  if (rc != CURLE_OK || response.length_mismatch || response.stopped) lease.discard();
  if (x.error) std::rethrow_exception(x.error);
  if (x.oversized)
    throw TransportError(TransportError::Kind::Oversized,
                         "The answer of " + request.method + " " + request.url + " is larger than " +
                             std::to_string(MAX_ANSWER_BYTES >> 20) +
                             " MiB, more than an answer that holds no object bytes may be");
  if (response.length_mismatch || response.stopped) return response;
  if (rc != CURLE_OK) throw classify(rc, h, error);
  return response;
}

}  // namespace http
