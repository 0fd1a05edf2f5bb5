// A whole run of the built binary from an OSS source (the loopback OSS
// service) into the local RADOS Gateway, read back with awscli.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "support/oss_server.h"
#include "support/source_run.h"

namespace {

class OssEndToEnd : public SourceRunToRgw {};

TEST_F(OssEndToEnd, BytesMetadataTagsAndClassesArriveInTheDestination) {
  OssTestServer source(src_bucket);
  auto object = [](std::string body, std::string content_type = "application/octet-stream") {
    OssTestServer::Object o;
    o.body = std::move(body);
    o.content_type = std::move(content_type);
    return o;
  };
  std::map<std::string, OssTestServer::Object> seeded;
  seeded["plain.txt"] = object("hello from oss", "text/plain");
  seeded["plain.txt"].meta = {{"owner", "team-a"}, {"purpose", "e2e check"}};
  seeded["plain.txt"].tags = {{"project", "vantu"}, {"stage", "test"}};
  seeded["odd/with space+plus&amp=eq.bin"] = object(bytes_of(1000, 1));
  seeded["odd/\xc3\xbcnic\xc3\xb8" "de/\xe2\x82\xac.json"] = object("{\"a\": 1}", "application/json");
  seeded["odd/percent%2Fliteral"] = object("percent");
  seeded["ia/infrequent.dat"] = object(bytes_of(4096, 2));
  seeded["ia/infrequent.dat"].storage_class = "IA";
  seeded["big/seventeen.bin"] = object(bytes_of(17 << 20, 3), "video/mp4");
  seeded["big/seventeen.bin"].meta = {{"kind", "large"}};
  // An archive not restored: the service refuses its reads, so the object
  // fails with a record instead of arriving. A restored one arrives as GLACIER.
  seeded["cold/archived.dat"] = object("frozen");
  seeded["cold/archived.dat"].storage_class = "ColdArchive";
  seeded["cold/restored.dat"] = object("thawed");
  seeded["cold/restored.dat"].storage_class = "ColdArchive";
  seeded["cold/restored.dat"].restored = true;
  source.objects = seeded;

  const auto run = start(conf("OSS", source.endpoint(), OssTestServer::ACCESS_KEY, OssTestServer::SECRET_KEY));
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->state, "completed");
  EXPECT_EQ(run->scanned, 8);
  EXPECT_EQ(run->ignored, 0);
  EXPECT_EQ(run->failed, 1);
  EXPECT_EQ(run->finished, 7);

  std::map<std::string, std::pair<size_t, std::string>> expected;
  const std::map<std::string, std::string> classes = {{"IA", "STANDARD_IA"}, {"ColdArchive", "GLACIER"}};
  for (const auto& [key, o] : seeded)
    if (key != "cold/archived.dat")
      expected[key] = {o.body.size(), classes.count(o.storage_class) ? classes.at(o.storage_class) : "STANDARD"};
  EXPECT_EQ(arrived(), expected);

  bool failure_recorded = false;
  for (const auto& file : failure_files())
    failure_recorded |= read_file(file).find("cold/archived.dat") != std::string::npos;
  EXPECT_TRUE(failure_recorded);

  const auto head = dest_head("plain.txt");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentType"], "text/plain");
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"owner", "team-a"}, {"purpose", "e2e check"}}));
  EXPECT_EQ(dest_tags("plain.txt"), (nlohmann::json::array({{{"Key", "project"}, {"Value", "vantu"}},
                                                            {{"Key", "stage"}, {"Value", "test"}}})));
  const auto odd = dest_head("odd/\xc3\xbcnic\xc3\xb8" "de/\xe2\x82\xac.json");
  ASSERT_TRUE(odd.is_object());
  EXPECT_EQ(odd["ContentType"], "application/json");

  // A copy in parts carries the source's entity tag along, as the destination
  // cannot reproduce it.
  char crc[17];
  std::snprintf(crc, sizeof crc, "%016llx", static_cast<unsigned long long>(crc64(seeded["big/seventeen.bin"].body)));
  const std::string source_etag = std::string(crc) + crc;  // the loopback service's ETag, lower-cased
  expect_copied_in_parts("big/seventeen.bin", seeded["big/seventeen.bin"].body, "video/mp4",
                         {{"kind", "large"}, {"vantu-checksum", source_etag}});
}

// A download whose CRC-64 differs from the service's is tried again, then
// recorded; once the service serves it whole, a retry run copies it.
TEST_F(OssEndToEnd, CrcMismatchIsRetriedRecordedAndCopiedByTheRetryRun) {
  OssTestServer source(src_bucket);
  OssTestServer::Object good, bad;
  good.body = "arrives at once";
  bad.body = bytes_of(3000, 4);
  bad.wrong_crc = true;
  source.objects = {{"good.txt", good}, {"damaged/in transit.bin", bad}};

  const auto config = conf("OSS", source.endpoint(), OssTestServer::ACCESS_KEY, OssTestServer::SECRET_KEY);
  auto run = start(config);
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->state, "completed");
  EXPECT_EQ(run->failed, 1);
  EXPECT_EQ(run->finished, 1);
  EXPECT_GT(source.wrong_crcs_sent.load(), 1) << "the damaged download was not tried again";
  const auto failures = failure_files();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(read_file(failures[0]).find("damaged/in transit.bin"), std::string::npos);
  EXPECT_EQ(dest_head("damaged/in transit.bin"), nullptr);

  {
    const std::lock_guard lock(source.mutex);
    source.objects["damaged/in transit.bin"].wrong_crc = false;
  }
  auto retry = config;
  retry["failRetryMode"] = "True";
  retry["retryFailFiles"] = {failures[0].filename().string()};
  run = start(retry);
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->failed, 0);
  EXPECT_EQ(run->finished, 1);
  EXPECT_TRUE(stored_bytes("damaged/in transit.bin") == bad.body);
}

}  // namespace
