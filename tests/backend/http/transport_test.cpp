// The transport against loopback servers that keep connections alive or
// send slowly: what a failed transfer leaves behind is never read again,
// and a read that only trickles ends.
#include "backend/http/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "support/http_stub.h"

namespace {

// Serves every connection until the client closes it, one answer per
// request, and counts the connections.
class KeepAliveServer {
 public:
  using Responder = std::function<std::string(int request_number)>;
  explicit KeepAliveServer(Responder respond) : respond_(std::move(respond)) {
    fd_ = bind_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/b/k"; }
  int connections() const { return connections_; }

 private:
  void serve() {
    std::vector<std::thread> served;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      served.emplace_back([this, c] { answer_all(c); });
    }
    for (auto& t : served) t.join();
  }
  void answer_all(int c) {
    std::string buffered;
    char buf[4096];
    while (!stop_) {
      const auto end = buffered.find("\r\n\r\n");
      if (end != std::string::npos) {
        buffered.erase(0, end + 4);
        const std::string reply = respond_(++requests_);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        continue;
      }
      pollfd cp{c, POLLIN, 0};
      if (::poll(&cp, 1, 50) <= 0) continue;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      buffered.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
  }

  Responder respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

http::Request read_of(const std::string& url, int64_t length) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.expected_length = length;
  return request;
}

// A chunked answer whose chunks end cleanly (so the connection could serve
// another request) but hold fewer bytes than announced: the read is refused
// by its count, and its connection is closed rather than given to the next
// request, which might otherwise read what the server still had to say.
TEST(Transport, AReadRefusedByItsCountLeavesNoConnectionBehind) {
  KeepAliveServer server([](int n) -> std::string {
    if (n == 1) return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz";
  });
  const http::Options options{1, 2};
  const auto refused = http::perform(read_of(server.url(), 10), options);
  EXPECT_TRUE(refused.length_mismatch);
  EXPECT_EQ(refused.mismatched_length, 5);
  const auto next = http::perform(read_of(server.url(), 3), options);
  EXPECT_FALSE(next.length_mismatch);
  EXPECT_EQ(next.body, "xyz");
  const auto again = http::perform(read_of(server.url(), 3), options);
  EXPECT_EQ(again.body, "xyz");
  EXPECT_EQ(server.connections(), 2) << "a refused read's connection is not reused; a good one is";
}

// The body of an error answer is bounded like any answer without object
// bytes, whatever it announces.
TEST(Transport, ErrorAnswersAreBoundedToo) {
  KeepAliveServer server([](int) {
    return "HTTP/1.1 500 X\r\nContent-Length: " + std::to_string(http::MAX_ANSWER_BYTES + 1) + "\r\n\r\n<Error>";
  });
  try {
    http::perform(read_of(server.url(), 10), {1, 2});
    FAIL() << "an oversized error answer was taken";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind, http::TransportError::Kind::Oversized);
  }
}

// A read that trickles below the floor for a whole read timeout ends as a
// read timeout; above the floor it goes on to its end.
TEST(Transport, AReadBelowTheFloorRateTimesOut) {
  const std::string body(14, 't');
  const auto trickle = [&](int port_fd, std::atomic<bool>& done) {
    const int c = ::accept4(port_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (char byte : body) {  // 5 bytes a second
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::send(c, &byte, 1, MSG_NOSIGNAL);
    }
    ::close(c);
  };
  for (const long floor : {http::DEFAULT_READ_FLOOR, 1L}) {
    int port = 0;
    const int listener = bind_loopback(4, port);
    std::atomic<bool> done{false};
    std::thread server(trickle, listener, std::ref(done));
    http::set_read_floor(floor);
    const auto start = std::chrono::steady_clock::now();
    try {
      const auto r = http::perform(read_of("http://127.0.0.1:" + std::to_string(port) + "/b/k", 14), {1, 2});
      EXPECT_EQ(floor, 1L) << "a read below the floor went on";
      EXPECT_EQ(r.body, body);
    } catch (const http::TransportError& e) {
      EXPECT_EQ(floor, http::DEFAULT_READ_FLOOR) << e.what();
      EXPECT_EQ(e.kind, http::TransportError::Kind::ReadTimeout) << e.what();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    done = true;
    server.join();
    ::close(listener);
  }
  http::set_read_floor(http::DEFAULT_READ_FLOOR);
}

}  // namespace
