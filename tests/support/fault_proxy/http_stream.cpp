/*
 * Reads and forwards HTTP/1.1 messages without changing a byte. fill appends whatever the socket
 * delivers to buf_, and the reading methods consume from its front, so bytes beyond the current
 * message stay there for the next. A caller first takes a head with read_head, derives the framing
 * from it with request_framing or response_framing, and then has relay_body consume exactly that
 * body. Skipping the body would leave its bytes to be read as the next head.
 */
#include "http_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

constexpr int kBodyIdleMs = 120000;

std::string lower(std::string s) {
  // The unsigned char parameter matters, since tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

void HttpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes belong to the old connection and must not be taken for an answer on a later
  // one.
  buf_.clear();
}

void HttpStream::reset() {
  if (fd_ >= 0) {
    // Lingering with a timeout of zero makes the close discard unsent data and send an RST.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close();
}

bool HttpStream::fill(int idle_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout, an error and, below, EOF all give the same false, so callers cannot tell them
  // apart.
  if (::poll(&p, 1, idle_ms) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool HttpStream::wait_readable(int ms) {
  // A pipelined request may already sit in the buffer, where poll would not see it.
  if (!buf_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

bool HttpStream::read_head(std::string& head, int idle_ms) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each read, so a head that never ends stops growing shortly after
    // 1 MiB.
    if (buf_.size() > (1u << 20) || !fill(idle_ms)) return false;
  }
  head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  return true;
}

bool HttpStream::send_all(const char* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return in place of SIGPIPE. The
    // loop is needed because send may accept only part of the data.
    const ssize_t n = ::send(fd_, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool HttpStream::send_all(const std::string& bytes) { return send_all(bytes.data(), bytes.size()); }

bool HttpStream::relay_exact(uint64_t count, std::string* sink, HttpStream* to) {
  while (count > 0) {
    if (buf_.empty() && !fill(kBodyIdleMs)) return false;
    // Never takes more than the body has left: with 7 bytes to go and 10 buffered, 3 stay for the
    // next message.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, buf_.size()));
    if (sink) sink->append(buf_, 0, take);
    if (to && to->open() && !to->send_all(buf_.data(), take)) return false;
    buf_.erase(0, take);
    count -= take;
  }
  return true;
}

bool HttpStream::relay_line(std::string& line, std::string* sink, HttpStream* to) {
  size_t end;
  while ((end = buf_.find("\r\n")) == std::string::npos) {
    if (buf_.size() > 65536 || !fill(kBodyIdleMs)) return false;
  }
  line = buf_.substr(0, end);
  // The line break is relayed with the line but is not part of `line`.
  return relay_exact(end + 2, sink, to);
}

bool HttpStream::relay_body(const Framing& framing, std::string* sink, HttpStream* to) {
  switch (framing.kind) {
    case Framing::kNone: return true;
    case Framing::kLength: return relay_exact(framing.length, sink, to);
    case Framing::kUntilClose:
      while (true) {
        if (!buf_.empty() && !relay_exact(buf_.size(), sink, to)) return false;
        // With this framing the end of input is the end of the body, so only a failed write gives
        // false.
        if (!fill(kBodyIdleMs)) return true;
      }
    case Framing::kChunked: {
      std::string line;
      while (true) {
        if (!relay_line(line, sink, to)) return false;
        // Parsing stops at the first character that is not a hex digit, so "3;ext=1" gives 3.
        const uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) break;
        // The extra 2 covers the line break after the data: a chunk of 3 moves the 5 bytes of
        // "abc" and its CRLF.
        if (!relay_exact(size + 2, sink, to)) return false;
      }
      do {  // trailer fields, up to the blank line
        if (!relay_line(line, sink, to)) return false;
      } while (!line.empty());
      return true;
    }
  }
  return false;
}

std::string chunk_payload(const std::string& raw) {
  std::string payload;
  size_t at = 0;
  while (at < raw.size()) {
    const size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const uint64_t size = std::strtoull(raw.c_str() + at, nullptr, 16);
    if (size == 0) break;
    payload.append(raw, line_end + 2, size);
    // Steps over data and line break. For "5", CRLF, "hello", CRLF the next size line starts at 1
    // + 2 + 5 + 2 = 10.
    at = line_end + 2 + size + 2;
  }
  return payload;
}

std::string header_value(const std::string& head, const std::string& name) {
  const std::string want = lower(name) + ":";
  // Starting at the first line break skips the request or status line. The first matching field
  // wins, and an absent field looks the same as an empty one.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = head.substr(start, end - start);
    if (lower(line.substr(0, want.size())) == want) return trim(line.substr(want.size()));
    pos = end;
  }
  return "";
}

bool header_has_token(const std::string& head, const std::string& name, const std::string& token) {
  return lower(header_value(head, name)).find(lower(token)) != std::string::npos;
}

HttpStream::Framing request_framing(const std::string& head) {
  // Chunked coding is tested first and so overrides a Content-Length that is also present.
  if (header_has_token(head, "Transfer-Encoding", "chunked")) return {HttpStream::Framing::kChunked, 0};
  const std::string length = header_value(head, "Content-Length");
  if (length.empty()) return {};
  return {HttpStream::Framing::kLength, std::strtoull(length.c_str(), nullptr, 10)};
}

int response_status(const std::string& head) {
  const size_t sp = head.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
}

std::string request_method(const std::string& head) { return head.substr(0, head.find(' ')); }

HttpStream::Framing response_framing(const std::string& head, bool head_request) {
  const int status = response_status(head);
  // These answers have no body even when a length is announced; waiting for one would stall the
  // connection.
  if (head_request || status / 100 == 1 || status == 204 || status == 304) return {};
  if (header_has_token(head, "Transfer-Encoding", "chunked")) return {HttpStream::Framing::kChunked, 0};
  const std::string length = header_value(head, "Content-Length");
  if (length.empty()) return {HttpStream::Framing::kUntilClose, 0};
  return {HttpStream::Framing::kLength, std::strtoull(length.c_str(), nullptr, 10)};
}
