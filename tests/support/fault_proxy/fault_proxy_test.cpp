/*
 * Checks the proxy from the outside and its helpers directly. The FaultProxy tests put a running
 * proxy between a raw client socket and RecordingUpstream, then compare the bytes the client got,
 * and in the forwarding test also those the upstream received, with what was sent. The AnswerModes
 * and FaultPlan tests open no sockets and call the bending functions and the plan themselves. Raw
 * sockets are used on the client side so that framing, header case and the difference between a
 * reset and a clean end stay visible.
 */
#include "support/fault_proxy/fault_proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/fault_proxy/http_stream.h"
#include "support/http_stub.h"

namespace {

// An upstream that keeps connections alive, records every request exactly
// as its bytes arrived, and answers /chunked with a chunked body and any
// other path with a 20-byte body.
class RecordingUpstream {
 public:
  RecordingUpstream() {
    fd_ = bind_loopback(16, port_);
    // Started in the constructor body, when every member is initialised and fd_ is set, since
    // serve uses them at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingUpstream() {
    stop_ = true;
    // The thread still polls fd_ until it ends, so the join has to come before the close.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Connections are served one after another; a second one waits in the backlog until the
      // first ends.
      HttpStream conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      ++connections_;
      std::string head;
      // Half a second without a new request ends the connection, which also bounds how long an
      // idle client can delay the destructor.
      while (!stop_ && conn.read_head(head, 500)) {
        std::string raw = head;
        conn.relay_body(request_framing(head), &raw, nullptr);
        {
          // Recorded before the answer goes out, so a test that has read the answer will find its
          // request in received().
          std::lock_guard<std::mutex> lock(mutex_);
          received_ += raw;
        }
        // The spaces on both sides make this match the whole path in the request line, as in "GET
        // /chunked HTTP/1.1", and not a longer path that begins the same way.
        if (head.find(" /chunked ") != std::string::npos)
          conn.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
        else
          conn.send_all("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij");
      }
      conn.close();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads what arrives until `expected` bytes, EOF or a reset; `reset` tells
// which of the last two ended it.
std::string read_up_to(int fd, size_t expected, bool* reset = nullptr) {
  std::string got;
  char buf[4096];
  // Each recv may return more than is still expected, so surplus bytes end up in the result and
  // make an exact comparison fail.
  while (got.size() < expected) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Written only when recv fails; EOF and the 5 second timeout leave the caller's value alone.
    if (n < 0 && reset) *reset = errno == ECONNRESET;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

FaultProxy::Options options_for(int upstream_port, FaultRates rates = {}) {
  FaultProxy::Options o;
  o.upstream_port = upstream_port;
  o.rates = rates;
  // Short enough to keep the test quick; the stall case checks for at least this many
  // milliseconds.
  o.stall_ms = 300;
  return o;
}

const std::string kPlainAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij";

TEST(FaultProxy, ForwardsKeepAliveRequestsByteExactlyWithBothBodyFramings) {
  RecordingUpstream upstream;
  FaultProxy proxy(options_for(upstream.port()));
  std::string error;
  ASSERT_TRUE(proxy.start(error)) << error;
  // Holds what a careless proxy would normalise: percent escapes, an empty header value, and a
  // line break inside the body. The body counts 4 + 2 + 1 = 7 bytes, as announced.
  const std::string first =
      "PUT /bucket/a%20b%2Bc?uploadId=x HTTP/1.1\r\nHost: 127.0.0.1:9\r\nx-amz-meta-Empty:\r\n"
      "Authorization: AWS4-HMAC-SHA256 Credential=k/x, Signature=abc\r\nContent-Length: 7\r\n\r\nbody\r\n!";
  // Lower-case header names, a chunk extension and a trailer field must all come through
  // unchanged.
  const std::string second =
      "POST /bucket/k HTTP/1.1\r\nhost: 127.0.0.1:9\r\ntransfer-encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string third = "GET /chunked HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  const std::string chunked_answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  // All three requests share this connection, so each body must be consumed exactly for the next
  // head to be found.
  const int fd = connect_loopback(proxy.port());
  for (const auto& [request, answer] :
       {std::pair{first, kPlainAnswer}, std::pair{second, kPlainAnswer}, std::pair{third, chunked_answer}}) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(read_up_to(fd, answer.size()), answer);
  }
  ::close(fd);
  EXPECT_EQ(upstream.received(), first + second + third);
  // One connection for three requests shows that the proxy kept its upstream connection alive
  // between them.
  EXPECT_EQ(upstream.connections(), 1);
}

TEST(FaultProxy, InjectsEachFaultKind) {
  struct Case {
    const char* name;
    FaultRates rates;
    std::function<void(const std::string& answer, bool reset, std::chrono::milliseconds took)> check;
  };
  // Each case sets one rate to 1 and leaves the others at 0, so its single request is expected to
  // get that fault.
  const std::vector<Case> cases = {
      {"slowdown", {.slowdown = 1},
       [](const std::string& a, bool, auto) {
         // rfind with position 0 can match only at the start, which makes this a prefix test.
         EXPECT_EQ(a.rfind("HTTP/1.1 503 ", 0), 0u) << a;
         EXPECT_NE(a.find("<Code>SlowDown</Code>"), std::string::npos);
         EXPECT_EQ(header_value(a, "Retry-After"), "");
       }},
      {"slowdown with Retry-After", {.slowdown_retry_after = 1},
       [](const std::string& a, bool, auto) {
         EXPECT_EQ(a.rfind("HTTP/1.1 503 ", 0), 0u) << a;
         EXPECT_EQ(header_value(a, "Retry-After"), "1");
       }},
      {"reset", {.reset = 1},
       [](const std::string& a, bool reset, auto) {
         EXPECT_EQ(a, "");
         EXPECT_TRUE(reset);
       }},
      {"truncate", {.truncate = 1},
       [](const std::string& a, bool, auto) {
         // The head still promises 20 bytes while 10 follow, and the end is a plain close.
         EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
       }},
      {"stall", {.stall = 1},
       [](const std::string& a, bool, auto took) {
         EXPECT_EQ(a, kPlainAnswer);
         EXPECT_GE(took.count(), 300);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUpstream upstream;
    // Declared after the upstream and so destroyed before it; the proxy's connection threads are
    // finished while the upstream still runs.
    FaultProxy proxy(options_for(upstream.port(), c.rates));
    std::string error;
    ASSERT_TRUE(proxy.start(error)) << error;
    const int fd = connect_loopback(proxy.port());
    // Asking for a close makes the proxy end the connection after its answer, so read_up_to stops
    // at EOF and not at its timeout.
    const std::string request = "GET /k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const auto began = std::chrono::steady_clock::now();
    ::send(fd, request.data(), request.size(), 0);
    bool reset = false;
    const std::string answer = read_up_to(fd, 1 << 20, &reset);
    c.check(answer, reset,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
    ::close(fd);
  }
}

// The modes that rewrite bodies bend only the answers they name, and belie
// exactly what they say: the framing of object reads, the size of answers
// without object bytes, or the pace of every third read.
TEST(AnswerModes, BodyModesBendTheirAnswersOnly) {
  const std::string object_read = "GET /b/k HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string tag_read = "GET /b/k?tagging HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string acl_read = "GET /b/k?acl HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string listing = "GET /b?encoding-type=url&max-keys=1000 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string put = "PUT /b/k HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2999/9000\r\nContent-Length: 3000\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
  const std::string body(3000, 'o');
  // These three modes touch object reads only; subresource reads, listings and uploads must pass
  // unbent.
  for (const auto mode : {AnswerMode::kChunkedLength, AnswerMode::kNoLengthClose, AnswerMode::kTrickle}) {
    EXPECT_TRUE(bends_body(mode, object_read, partial)) << answer_mode_name(mode);
    for (const auto& other : {tag_read, listing, put}) EXPECT_FALSE(bends_body(mode, other, ok)) << answer_mode_name(mode);
  }
  EXPECT_TRUE(bends_body(AnswerMode::kHugeLength, tag_read, ok));
  EXPECT_TRUE(bends_body(AnswerMode::kHugeLength, acl_read, ok));
  EXPECT_FALSE(bends_body(AnswerMode::kHugeLength, object_read, ok));
  EXPECT_TRUE(bends_body(AnswerMode::kHugeListing, listing, ok));
  EXPECT_FALSE(bends_body(AnswerMode::kHugeListing, tag_read, ok));
  EXPECT_FALSE(bends_body(AnswerMode::kHugeListing, object_read, ok));

  const auto chunked = bend_answer(AnswerMode::kChunkedLength, object_read, partial, body, 1);
  EXPECT_EQ(header_value(chunked.head, "Content-Length"), "3000");
  EXPECT_TRUE(header_has_token(chunked.head, "Transfer-Encoding", "chunked"));
  // The head keeps the length of 3000 beside the chunked coding, but the chunks carry only 2000
  // bytes.
  EXPECT_EQ(chunk_payload(chunked.body).size(), 2000u);

  const auto closed = bend_answer(AnswerMode::kNoLengthClose, object_read, partial, body, 1);
  // The 206 becomes a 200 with neither length nor range, and half the body follows. Nothing but
  // the close marks its end, hence close_after.
  EXPECT_EQ(response_status(closed.head), 200);
  EXPECT_EQ(header_value(closed.head, "Content-Length"), "");
  EXPECT_EQ(header_value(closed.head, "Content-Range"), "");
  EXPECT_EQ(closed.body.size(), 1500u);
  EXPECT_TRUE(closed.close_after);

  // Reads are numbered from 1, and the third is slowed while the second is not.
  EXPECT_EQ(bend_answer(AnswerMode::kTrickle, object_read, partial, body, 2).byte_gap_ms, 0);
  EXPECT_GT(bend_answer(AnswerMode::kTrickle, object_read, partial, body, 3).byte_gap_ms, 0);

  // The document has 10 bytes but a far larger length is announced, so the connection must close
  // after it.
  const auto huge = bend_answer(AnswerMode::kHugeLength, tag_read, ok, "<Tagging/>", 1);
  EXPECT_EQ(header_value(huge.head, "Content-Length"), "100000000000");
  EXPECT_TRUE(huge.close_after);

  const std::string page = "<ListBucketResult><Name>b</Name></ListBucketResult>";
  const auto grown = bend_answer(AnswerMode::kHugeListing, listing, ok, page, 1);
  // The filler is a count of 209715200 blanks, not stored text. It goes in at offset 32, after the
  // 18-byte opening tag and the 14-byte Name element, so the closing tag still comes last.
  EXPECT_EQ(grown.filler, 200ull << 20);
  EXPECT_EQ(page.substr(grown.filler_at), "</ListBucketResult>");
  EXPECT_TRUE(header_has_token(grown.head, "Transfer-Encoding", "chunked"));
  EXPECT_EQ(header_value(grown.head, "Content-Length"), "");
}

TEST(FaultPlan, SameSeedGivesSameFaultsInTheConfiguredShares) {
  const FaultRates rates{.slowdown = 0.1, .slowdown_retry_after = 0.1, .reset = 0.1, .truncate = 0.1, .stall = 0.1};
  FaultPlan a(42, rates), b(42, rates), other(43, rates);
  int faulty = 0, differing = 0;
  for (int i = 0; i < 10000; ++i) {
    const Fault fa = a.next();
    EXPECT_EQ(fa, b.next());
    differing += fa != other.next();
    faulty += fa != Fault::kNone;
  }
  // Five shares of 0.1 make half of 10000 draws faulty. The tolerance of 300 is six standard
  // deviations of 50.
  EXPECT_NEAR(faulty, 5000, 300);
  // Independent sequences agree with probability 0.5 squared plus five times 0.1 squared, or 0.3,
  // so about 7000 draws would differ; 1000 is a loose floor.
  EXPECT_GT(differing, 1000);
}

}  // namespace
