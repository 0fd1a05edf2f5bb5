/*
 * Runs the proxy: one acceptor thread takes connections and hands each to a detached thread
 * running serve. That thread reads a request whole, draws its fault from the shared plan, and then
 * answers by itself, breaks the connection, or has exchange_head pass the bytes to an upstream
 * connection of its own. An answer body is streamed through, or read whole first when it has to be
 * rewritten, bent or cut. The threads share the plan, the fault counters and the stop flag. stop
 * first ends the acceptor and then waits for the connection count to reach zero.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "answer_rewrite.h"
#include "http_stream.h"

namespace {

constexpr int kClientIdleMs = 120000;
constexpr int kUpstreamAnswerMs = 300000;
constexpr int kStopCheckMs = 100;

sockaddr_in loopback_address(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  return addr;
}

int connect_to(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_address(host, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string slowdown_answer(bool with_retry_after, int retry_after_s) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code>"
      "<Message>Please reduce your request rate.</Message><RequestId>fault-proxy</RequestId></Error>";
  std::string answer = "HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\n";
  if (with_retry_after) answer += "Retry-After: " + std::to_string(retry_after_s) + "\r\n";
  return answer + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the request to the upstream connection, reconnecting once when a
// kept-alive connection turns out to have been closed by the upstream.
bool exchange_head(HttpStream& upstream, const std::string& request, const FaultProxy::Options& o,
                   std::string& answer_head) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a connection left over from an earlier request earns a second try; a fresh one that
    // fails ends the call at once.
    const bool reused = upstream.open();
    if (!reused) {
      const int fd = connect_to(o.upstream_host, o.upstream_port);
      if (fd < 0) return false;
      // HttpStream has no closing destructor, so the temporary can be copied and dropped while the
      // descriptor stays open.
      upstream = HttpStream(fd);
    }
    if (upstream.send_all(request) && upstream.read_head(answer_head, kUpstreamAnswerMs)) return true;
    upstream.close();
    if (!reused) return false;
  }
  return false;
}

// Sends `bent` as bend_answer made it; false when the client went away.
bool send_bent(HttpStream& client, const BentAnswer& bent) {
  if (!client.send_all(bent.head)) return false;
  if (bent.byte_gap_ms > 0) {
    for (char byte : bent.body) {
      std::this_thread::sleep_for(std::chrono::milliseconds(bent.byte_gap_ms));
      if (!client.send_all(&byte, 1)) return false;
    }
    return true;
  }
  if (bent.filler == 0) return client.send_all(bent.body);
  // A chunked body with blanks in its middle, made as it is sent.
  const auto chunk = [&](const char* data, size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    // A chunk of size zero would mark the end of the body, so an empty piece is skipped and counts
    // as sent.
    return size == 0 || (client.send_all(line) && client.send_all(data, size) && client.send_all("\r\n"));
  };
  if (!chunk(bent.body.data(), bent.filler_at)) return false;
  const std::string blanks(64 * 1024, ' ');
  for (uint64_t sent = 0; sent < bent.filler; sent += blanks.size())
    if (!chunk(blanks.data(), static_cast<size_t>(std::min<uint64_t>(blanks.size(), bent.filler - sent)))) return false;
  return chunk(bent.body.data() + bent.filler_at, bent.body.size() - bent.filler_at) && client.send_all("0\r\n\r\n");
}

}  // namespace

// options_ is declared before plan_, so it already holds the moved-in values when the plan reads
// them.
FaultProxy::FaultProxy(Options options) : options_(std::move(options)), plan_(options_.seed, options_.rates) {}

FaultProxy::~FaultProxy() { stop(); }

bool FaultProxy::start(std::string& error) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(options_.listen_host, options_.listen_port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0) {
    error = std::string("cannot listen on ") + options_.listen_host + ":" + std::to_string(options_.listen_port) +
            ": " + std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses listen_fd_ and callers may read port_ as soon as start
  // returns.
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void FaultProxy::stop() {
  // The destructor calls this again after an explicit stop, and that second call returns here.
  if (stopping_.exchange(true)) return;
  // The acceptor polls the listener and raises active_, so it must be gone before the descriptor
  // is closed and the count is awaited.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Connection threads hold no reference to the listener; wait for them so
  // no thread outlives the proxy object.
  while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void FaultProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Raised before the thread exists, so stop cannot read zero while a connection is still being
    // handed over.
    ++active_;
    std::thread([this, fd] {
      serve(fd);
      --active_;
    }).detach();
  }
}

// Waits for the next request on a kept-alive connection, giving up when the
// proxy stops or the client stays idle too long.
bool FaultProxy::next_request(HttpStream& client, std::string& head) {
  // Adds up to at most 1200 waits of 100 ms. Readable can also mean that the client closed, in
  // which case read_head returns false.
  for (int waited = 0; waited < kClientIdleMs; waited += kStopCheckMs) {
    if (stopping_) return false;
    if (client.wait_readable(kStopCheckMs)) return client.read_head(head, kClientIdleMs);
  }
  return false;
}

void FaultProxy::serve(int client_fd) {
  HttpStream client(client_fd);
  HttpStream upstream;
  std::string head;
  bool broken = true;
  while (next_request(client, head)) {
    std::string request = head;
    // Takes the body off the socket before a fault is drawn, so that after a 503 the next bytes
    // are the next request and the connection can go on.
    if (!client.relay_body(request_framing(head), &request, nullptr)) break;
    const Fault fault = plan_.next();
    ++counts_[static_cast<size_t>(fault)];
    if (fault == Fault::kStall) std::this_thread::sleep_for(std::chrono::milliseconds(options_.stall_ms));
    if (fault == Fault::kReset) break;
    if (fault == Fault::kSlowDown || fault == Fault::kSlowDownRetryAfter) {
      if (!client.send_all(slowdown_answer(fault == Fault::kSlowDownRetryAfter, options_.retry_after_s))) break;
      if (header_has_token(head, "Connection", "close")) {
        broken = false;
        break;
      }
      continue;
    }
    if (const auto own = answer_in_place(options_.answers, head)) {
      if (!client.send_all(*own)) break;
      continue;
    }
    std::string answer;
    if (!exchange_head(upstream, request, options_, answer)) break;
    // An answer to HEAD may announce a length but carries no body, so the method decides the
    // framing too.
    const HttpStream::Framing framing = response_framing(answer, request_method(head) == "HEAD");
    if (rewrites_answer(options_.answers, head, answer)) {
      std::string body;
      if (!upstream.relay_body(framing, &body, nullptr)) break;
      if (!client.send_all(rewritten_answer(options_.answers, head, answer, body))) break;
      continue;
    }
    if (bends_body(options_.answers, head, answer)) {
      std::string body;
      if (!upstream.relay_body(framing, &body, nullptr)) break;
      if (framing.kind == HttpStream::Framing::kChunked) body = chunk_payload(body);
      // Counted over all connections, starting at 1 for the first GET; other methods pass 0. The
      // trickle mode picks the reads it slows by this number.
      const uint64_t object_read = request_method(head) == "GET" ? ++object_reads_ : 0;
      const BentAnswer bent = bend_answer(options_.answers, head, answer, std::move(body), object_read);
      if (!send_bent(client, bent)) break;
      if (bent.close_after) {
        broken = false;
        break;
      }
      continue;
    }
    answer = bend_answer_head(options_.answers, head, answer);
    // Only a body of known, nonzero length can be cut this way; other answers drawn for truncation
    // are forwarded whole. Of 20 bytes, 10 are sent.
    if (fault == Fault::kTruncate && framing.kind == HttpStream::Framing::kLength && framing.length > 0) {
      // The full Content-Length is announced, half the body follows, then
      // the connection ends.
      std::string body;
      upstream.relay_body(framing, &body, nullptr);
      client.send_all(answer);
      client.send_all(body.data(), body.size() / 2);
      upstream.close();
      client.close();
      return;
    }
    if (!client.send_all(answer) || !upstream.relay_body(framing, nullptr, &client)) break;
    // A body without a length ends only with the connection, so the client side must be closed too
    // for the client to see that end.
    if (framing.kind == HttpStream::Framing::kUntilClose || header_has_token(answer, "Connection", "close") ||
        header_has_token(head, "Connection", "close")) {
      broken = false;
      break;
    }
  }
  upstream.close();
  // A reset fault, and any broken exchange, ends with an RST so the client
  // sees a connection error rather than a clean end; an RST would also drop
  // answer bytes still unsent, so an orderly end closes normally.
  if (broken)
    client.reset();
  else
    client.close();
}

// kNone has no entry of its own, so untouched requests show only in the total.
std::string FaultProxy::summary() const {
  std::string text = "requests " + std::to_string(requests());
  for (Fault f : {Fault::kSlowDown, Fault::kSlowDownRetryAfter, Fault::kReset, Fault::kTruncate, Fault::kStall})
    text += std::string(", ") + fault_name(f) + " " + std::to_string(injected(f));
  return text;
}
