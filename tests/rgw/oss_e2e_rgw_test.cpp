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
  // An archive not restored: the service refuses its reads, and stock RGW
  // refuses the GLACIER class it maps to, so the object fails with a record
  // instead of arriving. The GLACIER mapping itself is checked by unit tests.
  seeded["cold/archived.dat"] = object("frozen");
  seeded["cold/archived.dat"].storage_class = "ColdArchive";
  source.objects = seeded;

  const auto run = start(conf("OSS", source.endpoint(), OssTestServer::ACCESS_KEY, OssTestServer::SECRET_KEY));
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->state, "completed");
  EXPECT_EQ(run->scanned, 7);
  EXPECT_EQ(run->ignored, 0);
  EXPECT_EQ(run->failed, 1);
  EXPECT_EQ(run->finished, 6);

  std::map<std::string, std::pair<size_t, std::string>> expected;
  for (const auto& [key, o] : seeded)
    if (o.storage_class != "ColdArchive")
      expected[key] = {o.body.size(), o.storage_class == "IA" ? "STANDARD_IA" : "STANDARD"};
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

}  // namespace
