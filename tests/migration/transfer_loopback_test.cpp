// The transfer between a loopback source and destination that answer what a
// real pair of services answers when a read breaks off or the source object
// is replaced in the middle of a copy.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "common/crypto.h"
#include "migration/counter.h"
#include "migration/transfer.h"
#include "support/http_stub.h"

namespace {

std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// The value of header `name` in a request head as the client wrote it; empty when absent.
std::string header_of(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The entity tag an honest S3 service answers a write with: the hex MD5
// of the bytes, which the request's Content-MD5 names.
std::string etag_of_write(const std::string& head) {
  const auto digest = crypto::base64_decode(header_of(head, "Content-MD5"));
  return "ETag: \"" + crypto::hex(digest.value_or("")) + "\"\r\n";
}

// A destination that records the multipart calls it receives.
struct RecordingDestination {
  std::mutex mutex;
  std::vector<std::string> lines, heads;
  HttpStub stub{[this](const std::string& head) {
    const std::string line = request_line(head);
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      heads.push_back(head);
    }
    if (line.rfind("POST ", 0) == 0 && line.find("?uploads") != std::string::npos)
      return HttpStub::answer(200, "", "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                                       "</InitiateMultipartUploadResult>");
    if (line.rfind("PUT ", 0) == 0) return HttpStub::answer(200, etag_of_write(head));
    if (line.rfind("DELETE ", 0) == 0) return HttpStub::answer(204, "");
    return HttpStub::answer(200, "", "<CompleteMultipartUploadResult><ETag>\"0732917abc3288784e318ac0aab1757a-3\""
                                     "</ETag></CompleteMultipartUploadResult>");
  }};
  int count(const std::string& method, const std::string& query_part) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(method + " ", 0) == 0 && l.find(query_part) != std::string::npos;
    return n;
  }
  // The Content-MD5 sent with part `part_num`; empty when it never came.
  std::string part_md5(int part_num) {
    std::lock_guard lock(mutex);
    for (const auto& head : heads) {
      if (request_line(head).find("partNumber=" + std::to_string(part_num) + "&") == std::string::npos) continue;
      if (const std::string md5 = header_of(head, "Content-MD5"); !md5.empty()) return md5;
    }
    return "";
  }
};

// A source that reads a copy in parts part by part, as the services that
// cannot stream a read do.
class PartByPartSource : public S3_Service {
 public:
  using S3_Service::S3_Service;
  bool streams_download() const override { return false; }
};

// The MD5 of the 12-byte object "abcdefghijkl" that the sources serve.
const std::string OBJECT_MD5 = "9fc9d606912030dca86582ed62595cf7";
const std::string ETAG = "\"" + OBJECT_MD5 + "\"";
const std::string PINNED = "\r\nIf-Match: " + ETAG + "\r\n";

// The head of a 206 answer for bytes `first`.. of a 12-byte object of
// version ETAG, announcing `announced` bytes, with `body`.
std::string partial_answer(size_t first, size_t announced, const std::string& body) {
  return "HTTP/1.1 206 X\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + announced - 1) +
         "/12\r\nETag: " + ETAG + "\r\nContent-Length: " + std::to_string(announced) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A whole 206 answer for bytes `first`.. of `object` (version ETAG).
std::string partial_answer(size_t first, const std::string& object) {
  const std::string rest = object.substr(first);
  return partial_answer(first, rest.size(), rest);
}

// A source that answers its n-th read (from 1) with `answer(n)` and keeps
// the head of every read.
struct NumberedReads {
  explicit NumberedReads(std::function<std::string(size_t n)> answer) : answer(std::move(answer)) {}
  std::function<std::string(size_t)> answer;
  std::mutex mutex;
  std::vector<std::string> heads;
  HttpStub stub{[this](const std::string& head) {
    size_t n;
    {
      std::lock_guard lock(mutex);
      heads.push_back(head);
      n = heads.size();
    }
    return answer(n);
  }};
};

const std::string PRECONDITION_FAILED =
    HttpStub::answer(412, "", "<Error><Code>PreconditionFailed</Code><Message></Message></Error>");

// A transfer between `source` and the loopback `dest` on this thread alone,
// its clients connected, counting into a counter slot of its own.
struct LoopbackTransfer {
  LoopbackTransfer(std::shared_ptr<SourceBackend> source, RecordingDestination& dest,
                   double longest_read_pause_s = 15)
      : transfer({connected(std::move(source)),
                  connected(std::make_shared<NUV_Service>("ak", "sk", "dst", dest.stub.url())), &slot, nullptr,
                  longest_read_pause_s}) {}

  template <class Backend>
  static std::shared_ptr<Backend> connected(std::shared_ptr<Backend> backend) {
    backend->_create_client();
    return backend;
  }

  std::unique_ptr<VantuCounter> counter = VantuCounter::create(1, 4);
  CounterSlot slot{*counter};
  Transfer transfer;
};

// Copies the 12 bytes of "big" in parts of 5 from `source` into `dest`, on
// this thread alone; the source's tag is the MD5 of "abcdefghijkl".
TransferResponse copy_in_parts_of_five(const std::shared_ptr<S3_Service>& source, RecordingDestination& dest,
                                       double longest_read_pause_s = 15) {
  LoopbackTransfer loopback(source, dest, longest_read_pause_s);
  TransferPlan plan{"big", "big", 12, {}, 5};
  plan.write.acl = "";
  plan.etag = OBJECT_MD5;
  plan.write.source_etag = plan.etag;
  return loopback.transfer.migration_chunks(plan);
}

TEST(TransferLoopback, SourceReplacedMidCopyFailsTheObjectAndAbortsTheUpload) {
  // The first part comes from the version that was listed; then the object
  // is overwritten, and the pinned reads are refused: with a 412, or by a
  // service that ignores If-Match, with an answer that names the new version.
  const std::string new_version = "HTTP/1.1 206 X\r\nContent-Range: bytes 5-9/12\r\nETag: \"0123\"\r\n"
                                  "Content-Length: 5\r\nConnection: close\r\n\r\nbbbbb";
  for (const std::string& refusal : {PRECONDITION_FAILED, new_version}) {
    SCOPED_TRACE(refusal.substr(0, refusal.find("\r\n")));
    NumberedReads source([&](size_t n) { return n == 1 ? partial_answer(0, 5, std::string(5, 'a')) : refusal; });
    const auto& reads = source.heads;
    RecordingDestination dest;
    const auto r =
        copy_in_parts_of_five(std::make_shared<PartByPartSource>("ak", "sk", "src", source.stub.url()), dest);
    EXPECT_FALSE(r.status);
    EXPECT_EQ(r.msg, "The source object was replaced while its parts were copied; nothing was stored, key: big");
    ASSERT_EQ(reads.size(), 2u) << "a refused pinned read is not tried again";
    for (const auto& head : reads) EXPECT_NE(head.find(PINNED), std::string::npos) << head;
    EXPECT_EQ(dest.count("PUT", "partNumber=1"), 1);
    EXPECT_EQ(dest.count("PUT", "partNumber=2"), 0);
    EXPECT_EQ(dest.count("DELETE", "uploadId=u1"), 1);
    EXPECT_EQ(dest.count("POST", "uploadId=u1"), 0) << "never completed from two versions";
  }
}

// A copy in parts from a source that streams reads the object with one
// request and cuts it into parts as it arrives. When that read breaks off,
// it is sent again pinned to the same version: the parts already held are
// not uploaded twice, and a version replaced meanwhile fails the object with
// nothing stored.
TEST(TransferLoopback, AStreamedCopyInPartsSurvivesABrokenReadButNotAReplacedSource) {
  const std::string object = "abcdefghijkl";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "served again");
    // The first read breaks off after one part and two bytes of the next.
    NumberedReads source([&](size_t n) {
      if (n == 1) return partial_answer(0, object.size(), object.substr(0, 7));
      return replaced ? PRECONDITION_FAILED : partial_answer(0, object);
    });
    const auto& reads = source.heads;
    RecordingDestination dest;
    const auto r = copy_in_parts_of_five(std::make_shared<S3_Service>("ak", "sk", "src", source.stub.url()), dest);
    ASSERT_EQ(reads.size(), 2u);
    for (const auto& head : reads) {
      EXPECT_NE(head.find(PINNED), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nRange: bytes=0-11\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(dest.count("PUT", "partNumber=1"), 1) << "the part held before the break is uploaded once";
    EXPECT_EQ(dest.part_md5(1), crypto::base64(crypto::md5("abcde")));
    if (replaced) {
      EXPECT_FALSE(r.status);
      EXPECT_EQ(r.msg, "The source object was replaced while its parts were copied; nothing was stored, key: big");
      EXPECT_EQ(dest.count("PUT", "partNumber=2"), 0);
      EXPECT_EQ(dest.count("DELETE", "uploadId=u1"), 1);
      EXPECT_EQ(dest.count("POST", "uploadId=u1"), 0);
    } else {
      EXPECT_TRUE(r.status) << r.msg;
      EXPECT_EQ(dest.count("PUT", "partNumber=2"), 1);
      EXPECT_EQ(dest.count("PUT", "partNumber=3"), 1);
      EXPECT_EQ(dest.part_md5(2), crypto::base64(crypto::md5("fghij")));
      EXPECT_EQ(dest.part_md5(3), crypto::base64(crypto::md5("kl")));
      EXPECT_EQ(dest.count("POST", "uploadId=u1"), 1);
      EXPECT_EQ(dest.count("DELETE", "uploadId=u1"), 0);
    }
  }
}

// A streamed read that waited for as long as the upload of a part by its own
// thread is stopped and sent again from the next byte, so that it is not
// left waiting until a timeout gives up on it.
TEST(TransferLoopback, AStreamedReadPausedTooLongGoesOnFromTheNextByte) {
  const std::string object = "abcdefghijkl";
  NumberedReads source([&](size_t n) {
    // Every read asks for the rest of the object after the parts it holds.
    const int64_t first = std::array<int64_t, 3>{0, 5, 10}[std::min<size_t>(n, 3) - 1];
    return partial_answer(static_cast<size_t>(first), object);
  });
  RecordingDestination dest;
  const auto r = copy_in_parts_of_five(std::make_shared<S3_Service>("ak", "sk", "src", source.stub.url()), dest, 0);
  ASSERT_TRUE(r.status) << r.msg;
  ASSERT_EQ(source.heads.size(), 3u);
  for (const auto& [read, range] : {std::pair{0, "0-11"}, std::pair{1, "5-11"}, std::pair{2, "10-11"}}) {
    EXPECT_NE(source.heads[read].find(std::string("\r\nRange: bytes=") + range + "\r\n"), std::string::npos)
        << source.heads[read];
    EXPECT_NE(source.heads[read].find(PINNED), std::string::npos);
  }
  for (const auto& [part, bytes] : {std::pair{1, "abcde"}, std::pair{2, "fghij"}, std::pair{3, "kl"}}) {
    EXPECT_EQ(dest.count("PUT", "partNumber=" + std::to_string(part) + "&"), 1);
    EXPECT_EQ(dest.part_md5(part), crypto::base64(crypto::md5(bytes)));
  }
  EXPECT_EQ(dest.count("POST", "uploadId=u1"), 1);
}

// A copy in parts checks the bytes it streamed against a source tag that is
// an MD5: bytes that a second read, hashed only, agrees on are completed (the
// tag is no MD5 of them); bytes the second read contradicts were damaged on
// their way, and the upload is aborted.
TEST(TransferLoopback, AStreamedCopyInPartsIsCheckedAgainstAnMd5EntityTag) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "tag no md5");
    // The source serves other bytes than its tag names; when damaged, the
    // second read differs from the first.
    NumberedReads source([&](size_t n) { return partial_answer(0, n == 1 || !damaged ? "abcdefghijkL" : "abcdefghijkM"); });
    RecordingDestination dest;
    const auto r = copy_in_parts_of_five(std::make_shared<S3_Service>("ak", "sk", "src", source.stub.url()), dest);
    ASSERT_EQ(source.heads.size(), 2u) << "one more read at most";
    EXPECT_NE(source.heads[1].find("\r\nRange: bytes=0-11\r\n"), std::string::npos);
    EXPECT_NE(source.heads[1].find(PINNED), std::string::npos);
    EXPECT_EQ(dest.count("PUT", "partNumber="), 3);
    EXPECT_EQ(r.status, !damaged) << r.msg;
    EXPECT_EQ(dest.count("POST", "uploadId=u1"), damaged ? 0 : 1);
    EXPECT_EQ(dest.count("DELETE", "uploadId=u1"), damaged ? 1 : 0);
    if (damaged)
      EXPECT_EQ(r.msg, "The bytes read differ from the source's MD5 in every attempt; nothing was stored, key: big");
  }
}

// A single-request copy checks the bytes against a source entity tag that is
// an MD5: damaged bytes are read once more, bytes that two reads agree on
// are copied even when the tag is no MD5 of them (as for encrypted objects),
// and bytes damaged in both reads fail the object with nothing stored.
TEST(TransferLoopback, BytesAreCheckedAgainstAnMd5EntityTag) {
  const std::string good = "the object's bytes";
  const std::string good_md5 = crypto::hex(crypto::md5(good));
  struct Case {
    const char* name;
    std::string etag;
    std::vector<std::string> reads;  // what the source sends, read after read
    size_t reads_made;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"sound", good_md5, {good}, 1, true},
      {"damaged once", good_md5, {"the object's bytez", good}, 2, true},
      {"tag no md5", "0123456789abcdef0123456789abcdef", {good, good}, 2, true},
      {"multipart tag", "abc-2", {good}, 1, true},
      {"damaged twice", good_md5, {"the object's bytez", "the object's byteq"}, 2, false},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> reads{0};
    HttpStub source([&](const std::string&) {
      const size_t n = reads++;
      return HttpStub::answer(200, "ETag: \"" + c.etag + "\"\r\n", c.reads[std::min(n, c.reads.size() - 1)]);
    });
    RecordingDestination dest;
    LoopbackTransfer loopback(std::make_shared<S3_Service>("ak", "sk", "src", source.url()), dest);
    TransferPlan plan{"k", "k", static_cast<int64_t>(good.size()), {}, 5};
    plan.etag = c.etag;
    const auto r = loopback.transfer.migration(plan);
    EXPECT_EQ(r.status, c.stored) << c.name << ": " << r.msg;
    EXPECT_EQ(reads.load(), c.reads_made) << c.name;
    EXPECT_EQ(dest.count("PUT", "/dst/k"), c.stored ? 1 : 0) << c.name;
    if (!c.stored) {
      EXPECT_EQ(r.msg, "The bytes read differ from the source's MD5 in every attempt; nothing was stored, key: k");
    }
  }
}

// Bytes that arrive short or long under a framing that announces the right
// length are never stored, even where no MD5 could tell (a multipart entity
// tag): the read is counted, refused and tried again, and the object fails.
TEST(TransferLoopback, ReadsThatBringAnotherCountThanExpectedAreNeverStored) {
  const std::string object = "abcdefghijkl";
  const auto chunked = [](const std::string& head, const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + body + "\r\n0\r\n\r\n";
  };
  const std::string whole = "HTTP/1.1 200 X\r\nETag: \"abc-2\"\r\nContent-Length: 12\r\n";
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"chunked short", chunked(whole, object.substr(0, 9))},
      {"chunked long", chunked(whole, object + "xyz")},
      {"closed short", "HTTP/1.1 200 X\r\nETag: \"abc-2\"\r\nConnection: close\r\n\r\n" + object.substr(0, 9)},
  };
  for (const auto& c : cases) {
    std::atomic<int> reads{0};
    HttpStub source([&](const std::string&) {
      ++reads;
      return c.answer;
    });
    RecordingDestination dest;
    LoopbackTransfer loopback(std::make_shared<S3_Service>("ak", "sk", "src", source.url()), dest);
    TransferPlan plan{"k", "k", 12, {}, 5};
    plan.etag = "abc-2";
    const auto r = loopback.transfer.migration(plan);
    EXPECT_FALSE(r.status) << c.name;
    EXPECT_GT(reads.load(), 1) << c.name << ": a read of another count is tried again";
    EXPECT_EQ(dest.count("PUT", "/dst/k"), 0) << c.name;
  }
}

// A source that answers nothing costs each object one round of the
// client's retries: neither the normaliser nor the transfer starts a fresh
// round for a failure on which the client already spent its own.
TEST(TransferLoopback, ASourceThatNeverAnswersCostsOneRoundOfRetriesPerObject) {
  std::atomic<int> requests{0};
  HttpStub source([&](const std::string&) {
    ++requests;
    return std::string();  // the connection closes without an answer
  });
  RecordingDestination dest;
  auto src = std::make_shared<S3_Service>("ak", "sk", "src", source.url());
  LoopbackTransfer loopback(src, dest);
  auto settings = s3_client_settings(src->endpoint, "ak", "sk");
  settings.max_retries = 2;
  settings.backoff.base_s = 0.01;
  src->client = std::make_shared<const S3Client>(settings);
  TransferPlan plan{"k", "k", 12, {}, 5};
  plan.etag = OBJECT_MD5;
  const auto r = loopback.transfer.migration(plan);
  EXPECT_FALSE(r.status);
  EXPECT_NE(r.msg.find("Connection was closed before we received a valid response"), std::string::npos) << r.msg;
  EXPECT_EQ(requests.load(), 3) << "1 + the client's 2 retries, not 3 x 3 x 3 requests";
  EXPECT_EQ(dest.count("PUT", "/dst/k"), 0);
}

}  // namespace

// A weak entity tag never matches If-Match under HTTP's strong comparison,
// so a source that honours If-Match strictly refuses every read pinned by
// one. Reads of an object with a weak tag go without If-Match, and the
// answer is still held to the tag and the size.
TEST(TransferLoopback, AWeakEntityTagPinsReadsByTheAnswersTag) {
  const std::string object = "abcdefghijkl";
  const std::string weak = "W/\"v1\"";
  for (const std::string& answered : {weak, std::string("W/\"v2\"")}) {
    SCOPED_TRACE(answered);
    NumberedReads source([&](size_t) { return std::string(); });
    source.answer = [&](size_t n) {
      const std::string& head = source.heads[n - 1];
      if (head.find("\r\nIf-Match: ") != std::string::npos) return PRECONDITION_FAILED;
      return "HTTP/1.1 206 X\r\nContent-Range: bytes 5-11/12\r\nETag: " + answered +
             "\r\nContent-Length: 7\r\nConnection: close\r\n\r\n" + object.substr(5);
    };
    RecordingDestination dest;
    LoopbackTransfer loopback(std::make_shared<S3_Service>("ak", "sk", "src", source.stub.url()), dest);
    TransferPlan plan{"k", "k", 12, {}, 5};
    plan.etag = weak;
    plan.entity_tag = weak;
    plan.first_bytes = object.substr(0, 5);
    const auto r = loopback.transfer.migration(plan);
    ASSERT_FALSE(source.heads.empty());
    EXPECT_EQ(source.heads[0].find("If-Match"), std::string::npos) << source.heads[0];
    const bool same = answered == weak;
    EXPECT_EQ(r.status, same) << r.msg;
    EXPECT_EQ(dest.count("PUT", "/dst/k"), same ? 1 : 0);
    if (!same) {
      EXPECT_EQ(r.msg, "The source object was replaced while it was copied; nothing was stored, key: k");
    }
  }
}
