// The S3-protocol client and backends against loopback servers that
// misbehave on purpose: closed ports, silent listeners, flaky answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/crypto.h"
#include "common/failures.h"
#include "common/utils.h"
#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "backend/s3/uvs_service.h"
#include "support/http_stub.h"

namespace {

// A listener whose connections are accepted by the kernel but never served.
class SilentListener {
 public:
  SilentListener() { fd_ = bind_loopback(16, port_); }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

S3Client::Settings quick(S3Client::Settings s) {
  s.connect_timeout_s = 1;
  s.read_timeout_s = 1;
  s.backoff.base_s = 0.01;
  s.max_retries = 3;
  return s;
}

S3Client::Settings quick(const std::string& endpoint) {
  S3Client::Settings s;
  s.endpoint = endpoint;
  s.access_key = "ak";
  s.secret_key = "sk";
  return quick(s);
}

std::string closed_url() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// The answer to a HEAD: no body follows its Content-Length.
std::string head_answer(const std::string& etag, int64_t length) {
  return "HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

const char* kNoSuchKey =
    "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message><Key>k</Key></Error>";

TEST(S3ClientFaults, ClosedPortIsAConnectFailureAfterTheClientsRetries) {
  S3_Service s3("ak", "sk", "b", closed_url());
  s3._create_client();
  const auto r = s3.get_obj_metadata("k");
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.type, "NUV");
  EXPECT_EQ(r.errmsg, Value("RequestTimeout"));
  const auto& args = std::get<Value>(r.msg).as_tuple().items;
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].str(), "Could not connect to the endpoint URL: \"" + s3.endpoint + "/b/k\"");
}

TEST(S3ClientFaults, SilentListenerIsAReadTimeoutNotRetriedAsAConnectFailure) {
  SilentListener silent;
  auto settings = quick(silent.url());
  settings.max_retries = 0;
  settings.max_unreachable_retries = 0;
  const S3Client client(settings);
  try {
    client.head_object("b", "k");
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.first_arg(), "Read timeout on endpoint URL: \"" + silent.url() + "/b/k\"");
  }
}

TEST(S3ClientFaults, ServerErrorThenSuccessIsRetriedInsideTheClient) {
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    if (++requests == 1) return HttpStub::answer(500, "", "<Error><Code>InternalError</Code></Error>");
    return HttpStub::answer(200, "Content-Length: 5\r\nETag: \"abc\"\r\n"
                                 "Last-Modified: Wed, 01 May 2024 10:20:30 GMT\r\n");
  });
  const S3Client client(quick(stub.url()));
  const auto head = client.head_object("b", "k");
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(head.etag, "\"abc\"");
}

TEST(S3ClientFaults, PersistentServerErrorEndsAsServiceErrorAfterFourRequests) {
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    ++requests;
    return HttpStub::answer(503, "Retry-After: 0\r\n", "<Error><Code>SlowDown</Code><Message>busy</Message></Error>");
  });
  const S3Client client(quick(stub.url()));
  EXPECT_THROW(client.head_bucket("b"), Failure);
  EXPECT_EQ(requests, 4);
}

TEST(S3ClientFaults, TruncatedBodyIsAClientFailure) {
  HttpStub stub([](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-ten!!"; });
  auto settings = quick(stub.url());
  settings.max_retries = 1;
  const S3Client client(settings);
  try {
    client.get_object("b", "k", http::ReadAsk{}, 100);
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_NE(e.first_arg().find("Connection was closed before we received a valid response"), std::string::npos)
        << e.first_arg();
  }
}

std::string chunked_answer(int status, const std::string& headers, const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + body + "\r\n0\r\n\r\n";
}

// A first-bytes read: the partial answer gives the whole length when it
// names exactly the bytes asked for; a 200 is the whole object only when it
// holds fewer bytes than were asked for. Any other answer is refused (those
// that ignored the range as such, so that the caller asks a plain head), and
// nothing past the asked bytes is read whatever the framing.
TEST(S3ClientFaults, FirstBytesReadTrustsOnlyAnAnswerThatProvesItsLength) {
  struct Case {
    const char* name;
    std::string answer;
    int64_t length;  // -1: a failure
    bool complete = false;
    bool range_ignored = false;
  };
  const std::string head = "ETag: \"abc\"\r\nx-amz-tagging-count: 2\r\nLast-Modified: Wed, 01 May 2024 10:20:30 GMT\r\n";
  const std::vector<Case> cases = {
      {"small object", HttpStub::answer(206, head + "Content-Range: bytes 0-3/4\r\n", "abcd"), 4, true},
      {"first bytes", HttpStub::answer(206, head + "Content-Range: bytes 0-7/100\r\n", "abcdefgh"), 100},
      {"whole small object", HttpStub::answer(200, head, "abcd"), 4, true},
      {"whole, chunked", chunked_answer(200, head, "abcd"), 4, true},
      {"whole, ended by a close", "HTTP/1.1 200 X\r\n" + head + "Connection: close\r\n\r\nabcd", -1, false, true},
      {"200 of the asked bytes", HttpStub::answer(200, head, "abcdefgh"), -1, false, true},
      {"200 of more", HttpStub::answer(200, head, std::string(64, 'x')), -1, false, true},
      {"200 of more, chunked", chunked_answer(200, head, std::string(1 << 20, 'x')), -1, false, true},
      {"206 of more, chunked", chunked_answer(206, head + "Content-Range: bytes 0-7/100\r\n", std::string(64, 'x')), -1,
       false, true},
      {"unknown total", HttpStub::answer(206, head + "Content-Range: bytes 0-7/*\r\n", "abcdefgh"), -1},
      {"shifted", HttpStub::answer(206, head + "Content-Range: bytes 1-8/100\r\n", "bcdefghi"), -1},
      {"short", HttpStub::answer(206, head + "Content-Range: bytes 0-3/100\r\n", "abcd"), -1},
      {"total of the asked bytes", HttpStub::answer(206, head + "Content-Range: bytes 0-7/8\r\n", "abcdefgh"), 8, true},
      {"no Content-Range", HttpStub::answer(206, head, "abcdefgh"), -1},
  };
  for (const auto& c : cases) {
    std::atomic<int> requests{0};
    HttpStub stub([&](const std::string&) {
      ++requests;
      return c.answer;
    });
    const S3Client client(quick(stub.url()));
    try {
      const auto start = client.get_object_start("b", "k", 8);
      EXPECT_EQ(start.head.content_length, c.length) << c.name;
      EXPECT_EQ(start.complete, c.complete) << c.name;
      EXPECT_EQ(start.head.tagging_count, "2");
      EXPECT_LE(start.body.size(), 8u) << c.name;
    } catch (const Failure& f) {
      EXPECT_EQ(c.length, -1) << c.name;
      EXPECT_EQ(f.error_code == std::optional<std::string>(RANGE_IGNORED), c.range_ignored) << c.name;
    }
    EXPECT_EQ(requests, 1) << c.name << ": a refused answer is not asked again by the client";
  }
}

// Every read of an object's bytes is held to what it asked for: the exact
// range of the object of the head's size, and the version it is pinned to.
// A server that ignores If-Match while the object is replaced fails the read
// as a 412 would.
TEST(S3ClientFaults, ReadsRefuseAnswersThatDoNotProveTheirRangeOrVersion) {
  struct Case {
    const char* name;
    std::optional<ByteRange> range;
    std::string answer;
    std::string error;  // empty: the bytes are taken
    bool replaced = false;
  };
  const std::string etag = "ETag: \"0123456789ABCDEF0123456789abcdef\"\r\n";
  const std::string other = "ETag: \"ffffffffffffffffffffffffffffffff\"\r\n";
  auto range = [](int64_t first, int64_t last) { return std::optional<ByteRange>(ByteRange{first, last}); };
  const std::vector<Case> cases = {
      {"exact range", range(2, 5), HttpStub::answer(206, etag + "Content-Range: bytes 2-5/12\r\n", "cdef"), ""},
      {"whole object", std::nullopt, HttpStub::answer(200, etag, "abcdefghijkl"), ""},
      {"200 to a range of all", range(0, 11), HttpStub::answer(200, etag, "abcdefghijkl"), ""},
      {"200 to a part", range(2, 5), HttpStub::answer(200, etag, "cdef"), "ignored the range"},
      {"shifted", range(2, 5), HttpStub::answer(206, etag + "Content-Range: bytes 3-6/12\r\n", "defg"), "asked for"},
      {"other total", range(2, 5), HttpStub::answer(206, etag + "Content-Range: bytes 2-5/6\r\n", "cdef"), "object of 6"},
      {"no Content-Range", range(2, 5), HttpStub::answer(206, etag, "cdef"), "without a valid Content-Range"},
      {"206 to the whole", std::nullopt, HttpStub::answer(206, etag + "Content-Range: bytes 0-11/12\r\n", "abcdefghijkl"),
       "status 206"},
      {"other version", range(2, 5), HttpStub::answer(206, other + "Content-Range: bytes 2-5/12\r\n", "cdef"), "pinned",
       true},
      {"no entity tag", range(2, 5), HttpStub::answer(206, "Content-Range: bytes 2-5/12\r\n", "cdef"), "no entity tag"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const std::string&) { return c.answer; });
    S3_Service s3("ak", "sk", "b", stub.url());
    s3.client = std::make_shared<const S3Client>(quick(s3_client_settings(s3.endpoint, "ak", "sk")));
    const int64_t expected = c.range ? *c.range->last - *c.range->first + 1 : 12;
    const auto r = s3.download("k", expected, c.range, ReadPin(std::string("\"0123456789abcdef0123456789abcdef\""), 12));
    if (c.error.empty()) {
      EXPECT_EQ(r.state, 0) << c.name << ": " << r.errmsg_text();
      continue;
    }
    EXPECT_EQ(r.state, -1) << c.name;
    EXPECT_NE(std::get<Value>(r.msg).repr().find(c.error), std::string::npos) << c.name << ": " << r.to_string();
    EXPECT_EQ(r.error_status == Value(412), c.replaced) << c.name;
  }
}

// An answer framed by chunks that also announces a Content-Length.
std::string chunked_with_length(int status, const std::string& headers, const std::string& body, size_t length) {
  return chunked_answer(status, headers + "Content-Length: " + std::to_string(length) + "\r\n", body);
}

// A body ended by closing the connection, with no length announced.
std::string closed_answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

class CountingTap : public http::BodyTap {
 public:
  void begin() override { bytes = 0; }
  bool feed(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  bool takes_body() const override { return true; }
  size_t bytes = 0;
};

// A read of object bytes ends with exactly the bytes it expects, counted as
// they arrive: neither an announced length the chunks belie nor a close
// that cuts the body short passes, whether the bytes are held or streamed,
// whole or a range.
TEST(S3ClientFaults, ObjectReadsAreHeldToTheBytesCountedNotToTheLengthAnnounced) {
  struct Case {
    const char* name;
    std::optional<ByteRange> range;
    std::string answer;
    bool taken;
  };
  const std::string body(1000, 'b');
  const std::string etag = "ETag: \"0123456789abcdef0123456789abcdef\"\r\n";
  const std::string part = etag + "Content-Range: bytes 1000-1999/2000\r\n";
  const auto range = std::optional<ByteRange>(ByteRange{1000, 1999});
  const std::vector<Case> cases = {
      {"announced", std::nullopt, HttpStub::answer(200, etag, body), true},
      {"chunked", std::nullopt, chunked_answer(200, etag, body), true},
      {"chunked shorter than announced", std::nullopt, chunked_with_length(200, etag, body.substr(0, 900), 1000),
       false},
      {"chunked longer than announced", std::nullopt, chunked_with_length(200, etag, body + body, 1000), false},
      {"closed short", std::nullopt, closed_answer(200, etag, body.substr(0, 900)), false},
      {"range, chunked shorter than announced", range, chunked_with_length(206, part, body.substr(0, 900), 1000),
       false},
      {"range, closed short", range, closed_answer(206, part, body.substr(0, 900)), false},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const std::string&) { return c.answer; });
    S3_Service s3("ak", "sk", "b", stub.url());
    s3.client = std::make_shared<const S3Client>(quick(s3_client_settings(s3.endpoint, "ak", "sk")));
    const ReadPin pin(std::string("\"0123456789abcdef0123456789abcdef\""), c.range ? 2000 : 1000);
    const auto held = s3.download("k", 1000, c.range, pin);
    EXPECT_EQ(held.state == 0, c.taken) << c.name << ": " << held.to_string();
    if (c.taken) {
      EXPECT_EQ(held.value(), body) << c.name;
    } else {
      EXPECT_EQ(held.errmsg_text(), "DownloadContentsMismatch") << c.name;
    }
    CountingTap tap;
    const auto streamed = s3.stream_download("k", c.range.value_or(ByteRange{0, 999}), pin, tap);
    EXPECT_EQ(streamed.state == 0, c.taken) << c.name << " (streamed): " << streamed.to_string();
  }
}

// A head that names no length says nothing of the object's size: taken as
// empty, the object would be copied empty.
TEST(S3ClientFaults, AHeadWithoutContentLengthIsNoSize) {
  HttpStub stub([](const std::string&) {
    return "HTTP/1.1 200 X\r\nETag: \"abc\"\r\nLast-Modified: Wed, 01 May 2024 10:20:30 GMT\r\n"
           "Connection: close\r\n\r\n";
  });
  const S3Client client(quick(stub.url()));
  EXPECT_THROW(client.head_object("b", "k"), Failure);
}

// Answers that hold no object bytes are bounded: an ACL announcing 10^11
// bytes, or a tag set whose chunks run past the bound, fail that request
// with a clear error (nothing is sized from the announced length), and the
// client serves its next requests as before.
TEST(S3ClientFaults, AnswersWithoutObjectBytesAreBounded) {
  const std::string acl =
      "<AccessControlPolicy><Owner><ID>o</ID></Owner><AccessControlList></AccessControlList></AccessControlPolicy>";
  const std::string huge_tag_set = "<Tagging><TagSet>" + std::string(9 << 20, ' ') + "</TagSet></Tagging>";
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string& head) {
    const int n = ++requests;
    if (head.find("?acl") != std::string::npos && n == 1)
      return "HTTP/1.1 200 X\r\nContent-Length: 100000000000\r\nConnection: close\r\n\r\n" + acl;
    if (head.find("?acl") != std::string::npos) return HttpStub::answer(200, "", acl);
    return chunked_answer(200, "", huge_tag_set);
  });
  auto settings = quick(stub.url());
  settings.max_retries = 0;
  const S3Client client(settings);
  for (int i = 0; i < 2; ++i) {
    try {
      i == 0 ? (void)client.get_object_acl("b", "k") : (void)client.get_object_tagging("b", "k");
      ADD_FAILURE() << "an oversized answer was taken";
    } catch (const Failure& e) {
      EXPECT_NE(e.first_arg().find("is larger than 8 MiB"), std::string::npos) << e.first_arg();
    }
  }
  EXPECT_EQ(requests, 2) << "an oversized answer is not asked for again";
  EXPECT_NO_THROW(client.get_object_acl("b", "k"));
}

TEST(S3ClientFaults, MissingKeyHeadIsNotFoundAfterOneAttempt) {
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    ++requests;
    return HttpStub::answer(404, "x-amz-request-id: r1\r\n");
  });
  NUV_Service nuv("ak", "sk", "b", stub.url());
  nuv._create_client();
  const auto r = nuv.get_obj_metadata("k");
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(r.state, -2);
  EXPECT_EQ(r.type, "NUV");
  EXPECT_EQ(r.error_status, Value(404));
  EXPECT_EQ(r.error_code, "404");
  EXPECT_EQ(r.errmsg, Value("X"));  // the stub's reason phrase
}

// The UVS client reports the same answer its own way: the error part as
// the payload, the record's status and code left as they were.
TEST(S3ClientFaults, UvsMissingKeyHeadIsNotFoundWithTheErrorPartOnly) {
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    ++requests;
    return HttpStub::answer(404, "");
  });
  UVS_Service uvs("ak", "sk", "b", stub.url());
  uvs.client = std::make_shared<const S3Client>(quick(uvs_client_settings(uvs.endpoint, "ak", "sk")));
  const auto r = uvs.get_obj_metadata("k");
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(r.state, -2);
  EXPECT_EQ(r.type, "UVS");
  EXPECT_EQ(r.error_status, Value(""));
  EXPECT_EQ(r.error_code, "");
  EXPECT_EQ(r.errmsg, Value("X"));
  EXPECT_EQ(std::get<Value>(r.msg), Value(Value::Dict{{{"Code", Value("404")}, {"Message", Value("X")}}}));
}

TEST(S3ClientFaults, ErrorDocumentFillsTheServiceFields) {
  HttpStub stub([](const std::string&) { return HttpStub::answer(404, "", kNoSuchKey); });
  S3_Service s3("ak", "sk", "b", stub.url());
  s3._create_client();
  const auto r = s3.download("k", 10);
  EXPECT_EQ(r.state, -2);
  EXPECT_EQ(r.error_code, "NoSuchKey");
  EXPECT_EQ(r.errmsg, Value("gone"));
  EXPECT_EQ(std::get<Value>(r.msg).get("Error").get("Key"), Value("k"));
}

TEST(S3ClientFaults, LengthMismatchPrintsOneLineAndIsRetriedThreeTimes) {
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    ++requests;
    return HttpStub::answer(206, "", std::string(99, 'x'));
  });
  S3_Service s3("ak", "sk", "b", stub.url());
  s3._create_client();
  testing::internal::CaptureStdout();
  const auto r = s3.download("k", 100, ByteRange{0, 99});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(out, "error download ,content_length =  99\nerror download ,content_length =  99\n"
                 "error download ,content_length =  99\n");
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.type, "UNKNOWN");
  EXPECT_EQ(r.errmsg, Value("DownloadContentsMismatch"));
}

TEST(S3ClientFaults, UvsConnectFailuresAreOneAttempt) {
  UVS_Service uvs("ak", "sk", "b", closed_url());
  S3Client::Settings settings = quick(uvs_client_settings(uvs.endpoint, "ak", "sk"));
  settings.max_retries = 0;
  settings.max_unreachable_retries = 0;
  uvs.client = std::make_shared<const S3Client>(settings);
  const auto r = uvs.get_obj_metadata("k");
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.type, "UVS");
  EXPECT_TRUE(r.errmsg.is_tuple());
}

}  // namespace

namespace {

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const char* kSlowDown = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";

TEST(S3ClientFaults, ThrottlingBurstIsRiddenOutHonouringRetryAfterInBothForms) {
  std::atomic<int> requests{0};
  const std::string in_half_a_minute = http_date(std::time(nullptr) + 30);
  HttpStub stub([&](const std::string&) {
    const int n = ++requests;
    if (n == 1) return HttpStub::answer(503, "Retry-After: 7\r\n", kSlowDown);
    if (n == 2) return HttpStub::answer(503, "Retry-After: " + in_half_a_minute + "\r\n", kSlowDown);
    if (n <= 12) return HttpStub::answer(n % 2 ? 503 : 500, "", kSlowDown);
    return HttpStub::answer(200, "ETag: \"abc\"\r\nLast-Modified: Wed, 01 May 2024 10:20:30 GMT\r\n");
  });
  auto settings = quick(stub.url());
  settings.max_retries = retry::CLIENT_RETRIES_WHEN_OVERLOADED;
  std::vector<double> waits;
  settings.sleep = [&](double seconds) { waits.push_back(seconds); };
  const S3Client client(settings);
  EXPECT_EQ(client.head_object("b", "k").etag, "\"abc\"");
  EXPECT_EQ(requests, 13);
  ASSERT_EQ(waits.size(), 12u);
  EXPECT_GE(waits[0], 7.0);
  EXPECT_LT(waits[0], 7.1);
  EXPECT_GE(waits[1], 27.0);  // the date, a few seconds of clock rounding allowed
  EXPECT_LE(waits[1], 31.0);
  for (size_t i = 2; i < waits.size(); ++i) EXPECT_LE(waits[i], settings.backoff.cap_s) << i;
}

// A CompleteMultipartUpload whose answer was lost is sent again and meets
// NoSuchUpload: the upload is done exactly when the stored object carries
// the entity tag of these two parts.
TEST(S3ClientFaults, RetriedCompleteMeetingNoSuchUploadChecksTheStoredObject) {
  const PartList parts{{"\"3303e12af474ca11d85ed2966a932992\"", 1}, {"\"3ea4e15b91a17dc76052c56cfcdf67a2\"", 2}};
  for (const auto& [stored_etag, done] : {std::pair{"\"0732917abc3288784e318ac0aab1757a-2\"", true},
                                          std::pair{"\"0732917abc3288784e318ac0aab1757a-3\"", false}}) {
    std::atomic<int> posts{0}, heads{0};
    HttpStub stub([&](const std::string& head) {
      if (head.rfind("HEAD ", 0) == 0) {
        ++heads;
        return head_answer(stored_etag, 10);
      }
      if (head.rfind("POST ", 0) != 0) return HttpStub::answer(400, "");
      if (++posts == 1) return std::string();  // the connection drops before any answer
      return HttpStub::answer(404, "", "<Error><Code>NoSuchUpload</Code><Message></Message></Error>");
    });
    const S3Client client(quick(stub.url()));
    if (done) {
      EXPECT_NO_THROW(client.complete_multipart_upload("b", "k", "u1", parts));
    } else {
      try {
        client.complete_multipart_upload("b", "k", "u1", parts);
        ADD_FAILURE() << "no failure";
      } catch (const Failure& e) {
        EXPECT_EQ(e.error_code, "NoSuchUpload");
      }
    }
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(heads, 1);
  }
}

// A destination that stored other bytes than it was sent answers their
// MD5 as its entity tag: the write fails. Tags of another form (keys managed
// by the service) or none leave the Content-MD5 the service checked as the
// proof, and the write stands.
TEST(S3ClientFaults, AWriteStandsOnlyWhenTheAnsweredMd5IsThatOfTheBytesSent) {
  const std::string body = "the bytes sent";
  const std::string md5 = crypto::hex(crypto::md5(body));
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string etag_header;
    bool stands;
  } cases[] = {
      {"ETag: \"" + md5 + "\"\r\n", true},
      {"ETag: " + upper + "\r\n", true},
      {"ETag: \"0123456789abcdef0123456789abcdef\"\r\n", false},
      {"ETag: \"kms-7f3a9c\"\r\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const std::string&) { return HttpStub::answer(200, c.etag_header); });
    const S3Client client(quick(stub.url()));
    S3Client::PutOptions options;
    options.content_md5 = content_md5(body);
    for (const bool part : {false, true}) {
      try {
        if (part)
          client.upload_part("b", "k", "u1", 1, body, content_md5(body));
        else
          client.put_object("b", "k", body, options);
        EXPECT_TRUE(c.stands) << c.etag_header << " part " << part;
      } catch (const Failure& e) {
        EXPECT_FALSE(c.stands) << c.etag_header << " part " << part << ": " << e.what();
        EXPECT_EQ(e.code, FailureCode::Unavailable);
        EXPECT_NE(std::string(e.what()).find(md5), std::string::npos) << e.what();
      }
    }
  }
}

// Only a CompleteMultipartUploadResult naming an entity tag proves a
// completed upload by itself; any other 200 stands only when a HEAD shows
// the object these parts make (their multipart tag) under the key.
TEST(S3ClientFaults, ACompleteIsDoneOnlyOnAParsedResultOrAHeadThatShowsTheObject) {
  const PartList parts{{"\"3303e12af474ca11d85ed2966a932992\"", 1}, {"\"3ea4e15b91a17dc76052c56cfcdf67a2\"", 2}};
  const std::string stored = "\"0732917abc3288784e318ac0aab1757a-2\"";
  const std::string result = "<CompleteMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><ETag>" + stored +
                             "</ETag></CompleteMultipartUploadResult>";
  const struct {
    std::string body;
    std::string head;  // the HEAD's answer; empty for none expected
    bool done;
  } cases[] = {
      {result, "", true},
      {"", head_answer(stored, 10), true},
      {"<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>", head_answer(stored, 10), true},
      {"<CompleteMultipartUploadResult><ETag>&quot;&quot;</ETag></CompleteMultipartUploadResult>",
       head_answer(stored, 10), true},
      {"", HttpStub::answer(404, ""), false},
      {"<html><body>Welcome</body></html>", head_answer("\"0732917abc3288784e318ac0aab1757a-3\"", 10), false},
      {result.substr(0, 60), head_answer(stored, 10), true},
      {"<Error><Code>InternalError</Code><Message>late</Message></Error>", "", false},
  };
  for (const auto& c : cases) {
    std::atomic<int> heads{0};
    HttpStub stub([&](const std::string& head) {
      if (head.rfind("HEAD ", 0) == 0) return ++heads, c.head;
      return HttpStub::answer(200, "", c.body);
    });
    const S3Client client(quick(stub.url()));
    bool done = true;
    try {
      client.complete_multipart_upload("b", "k", "u1", parts);
    } catch (const Failure&) {
      done = false;
    }
    EXPECT_EQ(done, c.done) << c.body;
    EXPECT_EQ(heads.load(), c.head.empty() ? 0 : 1) << c.body;
  }
}

}  // namespace
