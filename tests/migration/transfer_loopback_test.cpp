// The multipart transfer between a loopback source and destination that
// answer what a real pair of services answers when the source object is
// replaced in the middle of a copy.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "migration/agent.h"
#include "support/http_stub.h"

namespace {

std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// A destination that records the multipart calls it receives.
struct RecordingDestination {
  std::mutex mutex;
  std::vector<std::string> lines;
  HttpStub stub{[this](const std::string& head) {
    const std::string line = request_line(head);
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    if (line.rfind("POST ", 0) == 0 && line.find("?uploads") != std::string::npos)
      return HttpStub::answer(200, "", "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                                       "</InitiateMultipartUploadResult>");
    if (line.rfind("PUT ", 0) == 0) return HttpStub::answer(200, "ETag: \"3303e12af474ca11d85ed2966a932992\"\r\n");
    if (line.rfind("DELETE ", 0) == 0) return HttpStub::answer(204, "");
    return HttpStub::answer(200, "", "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>");
  }};
  int count(const std::string& method, const std::string& query_part) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(method + " ", 0) == 0 && l.find(query_part) != std::string::npos;
    return n;
  }
};

TEST(TransferLoopback, SourceReplacedMidCopyFailsTheObjectAndAbortsTheUpload) {
  std::mutex mutex;
  std::vector<std::string> reads;
  HttpStub source([&](const std::string& head) {
    size_t n;
    {
      std::lock_guard lock(mutex);
      reads.push_back(head);
      n = reads.size();
    }
    // The first part comes from the version that was listed; then the object
    // is overwritten, and the pinned reads are refused.
    if (n == 1) return HttpStub::answer(206, "", std::string(5, 'a'));
    return HttpStub::answer(412, "", "<Error><Code>PreconditionFailed</Code><Message></Message></Error>");
  });
  RecordingDestination dest;
  auto counter = VantuCounter::create(1, 4);
  Agent agent(std::make_shared<S3_Service>("ak", "sk", "src", source.url()),
              std::make_shared<NUV_Service>("ak", "sk", "dst", dest.stub.url()), counter.get());
  agent._create_client();

  TransferPlan plan{"big", "big", 12, {}, 5};
  plan.write.acl = "";
  plan.etag = "0123456789abcdef0123456789abcdef";
  plan.write.source_etag = plan.etag;
  const auto r = agent.migration_chunks({0, 0}, plan);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.msg, "The source object was replaced while its parts were copied; nothing was stored, key: big");
  ASSERT_EQ(reads.size(), 2u) << "a refused pinned read is not tried again";
  for (const auto& head : reads)
    EXPECT_NE(head.find("\r\nIf-Match: \"0123456789abcdef0123456789abcdef\"\r\n"), std::string::npos) << head;
  EXPECT_EQ(dest.count("PUT", "partNumber=1"), 1);
  EXPECT_EQ(dest.count("PUT", "partNumber=2"), 0);
  EXPECT_EQ(dest.count("DELETE", "uploadId=u1"), 1);
  EXPECT_EQ(dest.count("POST", "uploadId=u1"), 0) << "never completed from two versions";
}

// A single-request copy checks the bytes against a source entity tag that is
// an MD5: damaged bytes are read again, bytes that two reads agree on are
// copied even when the tag is no MD5 of them (as for encrypted objects), and
// bytes damaged in every attempt fail the object with nothing stored.
TEST(TransferLoopback, BytesAreCheckedAgainstAnMd5EntityTag) {
  const std::string good = "the object's bytes";
  const std::string good_md5 = "3b699dba3851919eb64ac114f4d2a0c9";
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
      {"damaged always", good_md5, {"the object's bytez", "the object's byteq", "the object's bytew"}, 3, false},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> reads{0};
    HttpStub source([&](const std::string&) {
      const size_t n = reads++;
      return HttpStub::answer(200, "", c.reads[std::min(n, c.reads.size() - 1)]);
    });
    RecordingDestination dest;
    auto counter = VantuCounter::create(1, 4);
    Agent agent(std::make_shared<S3_Service>("ak", "sk", "src", source.url()),
                std::make_shared<NUV_Service>("ak", "sk", "dst", dest.stub.url()), counter.get());
    agent._create_client();
    TransferPlan plan{"k", "k", static_cast<int64_t>(good.size()), {}, 5};
    plan.etag = c.etag;
    const auto r = agent.migration({0, 0}, plan);
    EXPECT_EQ(r.status, c.stored) << c.name << ": " << r.msg;
    EXPECT_EQ(reads.load(), c.reads_made) << c.name;
    EXPECT_EQ(dest.count("PUT", "/dst/k"), c.stored ? 1 : 0) << c.name;
    if (!c.stored) {
      EXPECT_EQ(r.msg, "The bytes read differ from the source's MD5 in every attempt; nothing was stored, key: k");
    }
  }
}

}  // namespace
