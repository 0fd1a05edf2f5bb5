// The REST client with a signer and an error parser of the test's own:
// addresses in both styles, what the signer is given, and the retry loop
// driven by the parser's codes.
#include "backend/http/rest_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http_stub.h"

namespace {

// Signs with one header naming what it was given.
class RecordingSigner : public http::Signer {
 public:
  void sign(http::OutgoingRequest& request, std::time_t) const override {
    request.headers.emplace_back("x-signed", request.method + " " + request.host + " " + request.path + " [" +
                                                 request.bucket + "] [" + request.key + "]");
  }
};

std::optional<Failure> status_parser(const http::Call&, const http::Response& response) {
  if (response.status < 300) return std::nullopt;
  Failure failure("failed with " + std::to_string(response.status),
                  response.status == 503 ? FailureCode::Throttled : FailureCode::Rejected);
  failure.service = "TST";
  return failure;
}

// A stub that answers 200 and keeps the last request sent to it, whole.
class LastRequestStub {
 public:
  LastRequestStub()
      : stub_([this](const std::string& request) {
          std::lock_guard lock(mutex_);
          last_ = request;
          return HttpStub::answer(200, "");
        }) {}
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int port() const { return stub_.port(); }
  std::string url() const { return stub_.url(); }

 private:
  std::mutex mutex_;
  std::string last_;
  HttpStub stub_;  // last: it serves on a thread that uses the members above
};

http::RestClient::Settings settings_for(const std::string& endpoint, http::AddressingStyle style) {
  http::RestClient::Settings s;
  s.endpoint = endpoint;
  s.addressing = style;
  s.signer = std::make_shared<const RecordingSigner>();
  s.error_parser = status_parser;
  s.service = "TST";
  s.connect_timeout_s = 1;
  s.read_timeout_s = 1;
  s.max_retries = 2;
  s.sleep = [](double) {};
  return s;
}

TEST(RestClient, AddressesInBothStylesAndSignsWhatItSends) {
  const std::string bucket = "bkt", key = "a b/c+d";
  struct Case {
    http::AddressingStyle style;
    const char* request_line;
    const char* signed_value;
  };
  for (const auto& c : {Case{http::AddressingStyle::Path, "GET /base/bkt/a%20b/c%2Bd?acl=&x=1 HTTP/1.1",
                             "GET localhost:P /base/bkt/a%20b/c%2Bd [bkt] [a b/c+d]"},
                        Case{http::AddressingStyle::VirtualHost, "GET /base/a%20b/c%2Bd?acl=&x=1 HTTP/1.1",
                             "GET bkt.localhost:P /base/a%20b/c%2Bd [bkt] [a b/c+d]"}}) {
    LastRequestStub stub;
    const std::string port = std::to_string(stub.port());
    const http::RestClient client(settings_for("http://localhost:" + port + "/base/", c.style));
    client.send({"GetObjectAcl", "GET", &bucket, &key, {{"x", "1"}, {"acl", ""}}});
    const std::string head = stub.last();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.request_line);
    std::string signed_value = c.signed_value;
    signed_value.replace(signed_value.find(":P"), 2, ":" + port);
    EXPECT_NE(head.find("x-signed: " + signed_value + "\r\n"), std::string::npos) << head;
    const std::string host = c.style == http::AddressingStyle::Path ? "localhost" : "bkt.localhost";
    EXPECT_NE(head.find("Host: " + host + ":" + port + "\r\n"), std::string::npos) << head;
  }
}

TEST(RestClient, ThrottledAnswersAreSentAgainOthersRaiseTheParsersFailure) {
  const std::string bucket = "b";
  for (const auto& [statuses, requests_made, failed_with] :
       {std::tuple{std::vector<int>{503, 200}, 2, 0}, std::tuple{std::vector<int>{503, 503, 503, 503}, 3, 503},
        std::tuple{std::vector<int>{403, 200}, 1, 403}}) {
    std::atomic<int> requests{0};
    HttpStub stub([&, &statuses = statuses](const std::string&) {
      return HttpStub::answer(statuses[std::min<size_t>(requests++, statuses.size() - 1)], "");
    });
    const http::RestClient client(settings_for(stub.url(), http::AddressingStyle::Path));
    try {
      client.send({"HeadBucket", "HEAD", &bucket});
      EXPECT_EQ(failed_with, 0);
    } catch (const Failure& e) {
      EXPECT_EQ(e.first_arg(), "failed with " + std::to_string(failed_with));
      EXPECT_EQ(e.service, "TST");
    }
    EXPECT_EQ(requests, requests_made);
  }
}

// Every attempt is signed afresh from the unsigned request: an answer sent
// again carries one signature, as the first did, and the call's own headers.
TEST(RestClient, EachAttemptCarriesOneSignature) {
  std::mutex mutex;
  std::vector<std::string> heads;
  HttpStub stub([&](const std::string& head) {
    std::lock_guard lock(mutex);
    heads.push_back(head);
    return HttpStub::answer(heads.size() < 3 ? 503 : 200, "");
  });
  const http::RestClient client(settings_for(stub.url(), http::AddressingStyle::Path));
  const std::string bucket = "b", key = "k";
  client.send({"GetObject", "GET", &bucket, &key, {}, {{"x-mine", "1"}}});
  std::lock_guard lock(mutex);
  ASSERT_EQ(heads.size(), 3u);
  for (const std::string& head : heads) {
    const auto count = [&](const std::string& text) {
      size_t n = 0;
      for (auto at = head.find(text); at != std::string::npos; at = head.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("\r\nx-signed: "), 1u) << head;
    EXPECT_EQ(count("\r\nx-mine: 1\r\n"), 1u) << head;
  }
}

// A PUT sends its body whole, small or large, with its length and only the
// content type the call names: never one of curl's own.
TEST(RestClient, APutSendsItsBodyAndOnlyTheContentTypeItNames) {
  std::string large(200 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  struct Case {
    std::string body;
    std::string content_type;  // empty: none named
  };
  for (const auto& c : {Case{"hello", ""}, Case{"", ""}, Case{large, "text/plain"}, Case{large, ""}}) {
    LastRequestStub stub;
    const http::RestClient client(settings_for(stub.url(), http::AddressingStyle::Path));
    const std::string bucket = "b", key = "k";
    http::Call call{"PutObject", "PUT", &bucket, &key};
    if (!c.content_type.empty()) call.headers.emplace_back("Content-Type", c.content_type);
    call.body = c.body;
    client.send(call);
    const std::string request = stub.last();
    const auto end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = request.substr(0, end + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "PUT /b/k HTTP/1.1");
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << head;
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto type = head.find("\r\ncontent-type:");
    if (c.content_type.empty()) {
      EXPECT_EQ(type, std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("\r\ncontent-type: " + c.content_type + "\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("\r\ncontent-type:", type + 1), std::string::npos) << head;
    }
    EXPECT_TRUE(request.substr(end + 4) == c.body) << "body of " << c.body.size() << " bytes differs";
  }
}

TEST(RestClient, NoAnswerIsTheClientsFailureWithItsCodes) {
  auto settings = settings_for("http://127.0.0.1:" + std::to_string(closed_port()), http::AddressingStyle::Path);
  settings.max_unreachable_retries = 0;
  settings.connect_failure = FailureCode::Unreachable;
  const http::RestClient client(settings);
  const std::string bucket = "b";
  try {
    client.send({"HeadBucket", "HEAD", &bucket});
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.code, FailureCode::Unreachable);
    EXPECT_EQ(e.service, "TST");
    EXPECT_EQ(e.first_arg(), "Could not connect to the endpoint URL: \"" + settings.endpoint + "/b\"");
  }
}

// An answer that pauses for longer than one wait of the transfer loop still
// arrives whole; one that stops for longer than the read timeout is a read
// timeout, in bounded time. (curl measures the read timeout as a rate of at
// least a byte a second: one byte arrives before the pause.)
TEST(RestClient, AnAnswerThatPausesArrivesWholeAndOneThatStopsTimesOut) {
  for (const auto& [pause_ms, arrives] : {std::pair{1300, true}, std::pair{8000, false}}) {
    int port = 0;
    const int listener = bind_loopback(4, port);
    std::atomic<bool> client_done{false};
    std::thread server([&, pause_ms = pause_ms] {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nh", rest = "elloworld";
      ::send(c, first.data(), first.size(), MSG_NOSIGNAL);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
      while (!client_done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    auto settings = settings_for("http://127.0.0.1:" + std::to_string(port), http::AddressingStyle::Path);
    settings.read_timeout_s = 2;
    settings.max_retries = 0;
    settings.max_unreachable_retries = 0;
    const http::RestClient client(settings);
    const std::string bucket = "b", key = "k";
    const auto start = std::chrono::steady_clock::now();
    try {
      const auto answer = client.send({"GetObject", "GET", &bucket, &key});
      EXPECT_TRUE(arrives);
      EXPECT_EQ(answer.body, "helloworld");
    } catch (const Failure& e) {
      EXPECT_FALSE(arrives) << e.first_arg();
      EXPECT_EQ(e.first_arg().rfind("Read timeout on endpoint URL: ", 0), 0u) << e.first_arg();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    client_done = true;
    server.join();
    ::close(listener);
  }
}

// A body tap sees the bytes of the successful answer only: the body of a
// throttled answer before it is not mixed in.
TEST(RestClient, BodyTapSeesOnlyTheSuccessfulAnswer) {
  class Collect : public http::BodyTap {
   public:
    void begin() override { seen.clear(), ++begun; }
    bool feed(std::string_view bytes) override {
      seen += bytes;
      return true;
    }
    std::string seen;
    int begun = 0;
  } tap;
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    return requests++ == 0 ? HttpStub::answer(503, "", "<Error>slow down</Error>")
                           : HttpStub::answer(200, "", "the object's bytes");
  });
  const http::RestClient client(settings_for(stub.url(), http::AddressingStyle::Path));
  const std::string bucket = "b", key = "k";
  http::Call call{"GetObject", "GET", &bucket, &key};
  call.tap = &tap;
  const auto answer = client.send(call);
  EXPECT_EQ(answer.body, "the object's bytes");
  EXPECT_EQ(tap.seen, "the object's bytes");
  EXPECT_EQ(tap.begun, 1);
}

// A tap that takes the body alone gets it piece by piece and may stop the
// read: the answer then comes back marked stopped, holds no body, and is not
// sent again.
TEST(RestClient, ATapThatTakesTheBodyMayStopTheRead) {
  class Stopper : public http::BodyTap {
   public:
    void begin() override {}
    bool feed(std::string_view bytes) override {
      seen += bytes;
      return seen.size() < 3;
    }
    bool takes_body() const override { return true; }
    std::string seen;
  } tap;
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    ++requests;
    return HttpStub::answer(200, "", std::string(1 << 20, 'z'));
  });
  const http::RestClient client(settings_for(stub.url(), http::AddressingStyle::Path));
  const std::string bucket = "b", key = "k";
  http::Call call{"GetObject", "GET", &bucket, &key};
  call.tap = &tap;
  const auto answer = client.send(call);
  EXPECT_TRUE(answer.stopped);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_GE(tap.seen.size(), 3u);
  EXPECT_LT(tap.seen.size(), size_t{1} << 20);
  EXPECT_EQ(requests, 1);
}

}  // namespace
