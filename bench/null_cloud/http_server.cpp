/*
 * Runs a small single-threaded HTTP/1.1 server on the loopback address, built on epoll, which
 * passes parsed requests to a Handler. Received bytes collect in a connection's `in` buffer,
 * serve_one() cuts whole requests off its front, and the responses gather in `out` until flush()
 * sends them. A Request holds views into the connection's buffers, so it is valid only while the
 * handler runs. flush() may destroy the connection, which is why callers keep the fd and look it
 * up again before going on. Stop signals merely set a flag that the loop tests between waits.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

namespace nullcloud {

namespace {

// Bounds how much may pile up while the blank line that ends a head has not arrived.
constexpr size_t kMaxHead = 64 * 1024;
// 64 MiB, applied both to a declared Content-Length and to the decoded size of a chunked body.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// volatile sig_atomic_t is the type a signal handler may portably write while the main code reads
// it.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

// The casts matter: tolower is undefined for negative values, which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

// The head of one request: request line and headers, up to the blank line.
struct Head {
  // Views into the buffer given to parse_head; they dangle once that buffer is changed or erased.
  std::string_view method, target;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  size_t size = 0;  // bytes up to and including the blank line
  // Empty when the header is absent, which serve_one treats as a body of length 0.
  std::optional<size_t> content_length;
  bool chunked = false, expect_continue = false, close = false, bad = false;
};

// head_end is the position of the "\r\n\r\n", hence the 4 added for the size. A malformed head is
// reported through `bad`, and the other fields may then be only partly filled.
Head parse_head(std::string_view buf, size_t head_end) {
  Head h;
  h.size = head_end + 4;
  std::string_view text = buf.substr(0, head_end);
  const size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // Two different spaces are needed, so "GET /" alone is bad. In "GET /b/k HTTP/1.1" they are at 3
  // and 8, which gives the 4-character target "/b/k".
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    h.bad = true;
    return h;
  }
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // HTTP/1.0 closes by default; a Connection header further down can still override this.
  h.close = line.substr(sp2 + 1) == "HTTP/1.0";
  // Without header lines eol is npos, and npos + 2 would wrap round to 1, so that case is handled
  // apart.
  text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
  while (!text.empty()) {
    const size_t end = text.find("\r\n");
    line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      h.bad = true;
      return h;
    }
    const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    h.headers.emplace_back(name, value);
    if (iequals(name, "content-length")) {
      size_t n = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a number that fits: "12x", "-5", an empty value and an overflowing
      // one are all refused.
      if (ec != std::errc{} || p != value.data() + value.size()) h.bad = true;
      h.content_length = n;
    } else if (iequals(name, "transfer-encoding")) {
      h.chunked = iequals(value, "chunked");
      // Only plain "chunked" can be decoded here, so another coding, or a list such as "gzip,
      // chunked", makes the request bad.
      h.bad = h.bad || !h.chunked;
    } else if (iequals(name, "expect")) {
      h.expect_continue = iequals(value, "100-continue");
    } else if (iequals(name, "connection")) {
      if (iequals(value, "close")) h.close = true;
      if (iequals(value, "keep-alive")) h.close = false;
    }
  }
  return h;
}

// Incomplete is not an error: the caller waits for more bytes and decodes again.
enum class Decoded { Incomplete, Complete, Bad };

// Decodes a chunked body from IN into OUT; USED gets the bytes it spanned.
Decoded dechunk(std::string_view in, std::string& out, size_t& used) {
  // Decoding starts afresh on each call, so whatever an earlier incomplete call left in `out` must
  // go.
  out.clear();
  size_t at = 0;
  for (;;) {
    const size_t eol = in.find("\r\n", at);
    // A size line is short, so more than 64 bytes without a line end is refused rather than waited
    // on.
    if (eol == std::string_view::npos) return in.size() - at > 64 ? Decoded::Bad : Decoded::Incomplete;
    size_t n = 0;
    const auto [p, ec] = std::from_chars(in.data() + at, in.data() + eol, n, 16);
    // from_chars stops at the first non-hex character, so "1a;ext" reads as 26. Comparing n with
    // the room left, instead of adding it to the size, cannot overflow and also keeps the sums
    // below in range.
    if (ec != std::errc{} || p == in.data() + at || n > kMaxBody - out.size()) return Decoded::Bad;
    at = eol + 2;
    // The search steps back over the line end just read, so a last chunk without trailers matches
    // at once: in "0\r\n\r\n" `at` is 3, the match is at 1 and 5 bytes are used.
    if (n == 0) {
      // Trailers, if any, end with a blank line.
      const size_t end = in.find("\r\n\r\n", at - 2);
      if (end == std::string_view::npos) return Decoded::Incomplete;
      used = end + 4;
      return Decoded::Complete;
    }
    if (in.size() < at + n + 2) return Decoded::Incomplete;
    if (in.substr(at + n, 2) != "\r\n") return Decoded::Bad;
    out.append(in.substr(at, n));
    at += n + 2;
  }
}

// Splits first and decodes afterwards, so an encoded "%26" stays part of a value. An item without
// '=' gets an empty value: "?acl" becomes ("acl", "").
void split_target(std::string_view target, Request& r) {
  const size_t q = target.find('?');
  r.path = percent_decode(target.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    r.query.emplace_back(percent_decode(item.substr(0, eq)),
                         eq == std::string_view::npos ? std::string{} : percent_decode(item.substr(eq + 1)));
  }
}

// Appends to `out`, so responses to pipelined requests queue in order. HEAD gets the
// Content-Length of the body but not the body. resp.headers must consist of whole lines, each with
// its own line end, because the one added after it closes the head.
void write_response(std::string& out, std::string_view server_name, std::string_view method, const Response& resp,
                    bool close) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n", resp.status,
                              reason(resp.status), resp.body.size());
  out.append(line, static_cast<size_t>(n));
  out.append("Server: ").append(server_name).append("\r\n");
  if (close) out.append("Connection: close\r\n");
  out.append(resp.headers).append("\r\n");
  if (method != "HEAD") out.append(resp.body);
}

struct Connection {
  int fd;
  // `in` holds bytes not yet served, `out` bytes not yet sent, and `body` the decoded form of a
  // chunked body.
  std::string in, out, body;
  // continue_sent limits the interim reply to one per request, close_after ends serving and closes
  // once `out` is empty, and want_write mirrors whether EPOLLOUT is registered.
  bool continue_sent = false, close_after = false, want_write = false;
};

class Loop {
 public:
  Loop(std::string_view server_name, Handler& handler) : server_name_(server_name), handler_(handler) {}
  int run(int port);

 private:
  void accept_all(int listener);
  void on_readable(Connection& c);
  bool serve_one(Connection& c);  // false when the buffer holds no whole request yet
  void reject(Connection& c, int status);
  void flush(Connection& c);
  void drop(int fd);

  std::string_view server_name_;
  Handler& handler_;
  int epoll_ = -1;
  // Owns the connections, keyed by fd; a missing entry means the connection has been dropped.
  std::unordered_map<int, std::unique_ptr<Connection>> conns_;
};

// Returns 1 when the port cannot be opened, otherwise runs until a stop signal and returns 0.
int Loop::run(int port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1024) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // Level-triggered, as EPOLLET is not set: a socket that still has something pending is reported
  // again.
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &ev);
  epoll_event events[256];
  while (!stop_requested) {
    // A signal interrupts the wait with -1 and the inner loop is skipped. The one-second limit
    // covers a signal that lands just before the wait begins.
    const int n = epoll_wait(epoll_, events, 256, 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        accept_all(listener);
        continue;
      }
      const auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Connection& c = *it->second;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        drop(fd);
        continue;
      }
      if (events[i].events & EPOLLOUT) flush(c);
      // flush() may have dropped the connection, so `c` must not be touched until the fd is found
      // again.
      if (conns_.count(fd) && (events[i].events & EPOLLIN)) on_readable(c);
    }
  }
  return 0;
}

// Accepts until the queue is empty or accept4 fails. Accepted sockets do not inherit the
// non-blocking flag from the listener, so it is asked for again.
void Loop::accept_all(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{EPOLLIN, {.fd = fd}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    conns_[fd] = std::make_unique<Connection>(Connection{fd, {}, {}, {}});
  }
}

void Loop::on_readable(Connection& c) {
  char buf[65536];
  bool peer_closed = false;
  for (;;) {
    const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
    if (got > 0) {
      c.in.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // errno is consulted only for a negative result, since a return of 0 is the peer's end of
    // stream and leaves errno unset.
    peer_closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  // Serves each whole request already buffered, including those that came before the peer closed,
  // and stops after one that asked to close.
  while (!c.close_after && serve_one(c)) {
  }
  // Copied because flush() may destroy `c`.
  const int fd = c.fd;
  flush(c);
  if (peer_closed && conns_.count(fd)) drop(fd);
}

// Consumes nothing until a whole request is there, so the head is parsed again when more bytes
// arrive. It also returns false after a rejection, which ends the caller's loop.
bool Loop::serve_one(Connection& c) {
  const size_t head_end = c.in.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (c.in.size() > kMaxHead) reject(c, 431);
    return false;
  }
  const Head h = parse_head(c.in, head_end);
  if (h.bad || (h.content_length && *h.content_length > kMaxBody)) {
    reject(c, h.bad ? 400 : 413);
    return false;
  }
  Request r;
  size_t used = h.size;
  const std::string_view after_head = std::string_view(c.in).substr(h.size);
  if (h.chunked) {
    size_t spanned = 0;
    const Decoded d = dechunk(after_head, c.body, spanned);
    if (d == Decoded::Bad) {
      reject(c, 400);
      return false;
    }
    if (d == Decoded::Incomplete) {
      // Only needed while the body is still outstanding; a client that waits for this line would
      // otherwise hold its body back. The caller's flush() sends it.
      if (h.expect_continue && !c.continue_sent) c.out.append("HTTP/1.1 100 Continue\r\n\r\n"), c.continue_sent = true;
      return false;
    }
    r.body = c.body;
    used += spanned;
  } else {
    const size_t length = h.content_length.value_or(0);
    if (after_head.size() < length) {
      if (h.expect_continue && !c.continue_sent) c.out.append("HTTP/1.1 100 Continue\r\n\r\n"), c.continue_sent = true;
      return false;
    }
    r.body = after_head.substr(0, length);
    used += length;
  }
  r.method = h.method;
  r.headers = h.headers;
  split_target(h.target, r);
  Response resp;
  handler_.handle(r, resp);
  c.close_after = h.close;
  write_response(c.out, server_name_, r.method, resp, h.close);
  c.continue_sent = false;
  // Must come after the handler and write_response, because the method, the headers and a plain
  // body are views into `in`. What remains is the start of the next request.
  c.in.erase(0, used);
  return true;
}

// The method may not have been parsed, so "GET" stands in for it. The rest of the input is thrown
// away, as the place where a next request would begin is unknown.
void Loop::reject(Connection& c, int status) {
  Response resp;
  resp.status = status;
  write_response(c.out, server_name_, "GET", resp, true);
  c.close_after = true;
  c.in.clear();
}

void Loop::flush(Connection& c) {
  size_t sent = 0;
  while (sent < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket's buffer is full: the unsent rest stays in `out` and goes when EPOLLOUT reports
    // room.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    drop(c.fd);
    return;
  }
  c.out.erase(0, sent);
  if (c.out.empty() && c.close_after) {
    drop(c.fd);
    return;
  }
  const bool want_write = !c.out.empty();
  // EPOLLOUT is registered only while output is waiting; on an idle socket it would wake the loop
  // without end.
  if (want_write != c.want_write) {
    c.want_write = want_write;
    epoll_event ev{static_cast<uint32_t>(want_write ? EPOLLIN | EPOLLOUT : EPOLLIN), {.fd = c.fd}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }
}

// Destroys the Connection, so references to it are dead afterwards. The kernel may hand the same
// fd number to the next accepted socket.
void Loop::drop(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  conns_.erase(fd);
}

}  // namespace

// Gives the first match, compared with case. nullptr means absent, while a parameter without a
// value gives a pointer to an empty string.
const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return &v;
  return nullptr;
}

// Ignores case in the name and gives the first match; an absent header and an empty one look the
// same.
std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Blocks until SIGTERM or SIGINT. The signal settings are process-wide and the stop flag is not
// reset, so a later call in the same process would return without serving.
int serve(int port, std::string_view server_name, Handler& handler) {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Loop(server_name, handler).run(port);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // Both characters after '%' must exist and be hex digits, which the end pointer proves: "%2F"
    // becomes '/', while "%4g" and a lone '%' at the end stay as they are. A '+' is not turned
    // into a space.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Looks at each input character once, so the '&' of an entity it has written is not escaped again.
// Apostrophes pass unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace nullcloud
