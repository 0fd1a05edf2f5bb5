// A whole run of the built binary from an OSS source (the loopback OSS
// service) into the local RADOS Gateway, read back with awscli.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <regex>

#include "support/oss_server.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
#include "support/source_run.h"

namespace fs = std::filesystem;

namespace {

class OssEndToEnd : public RgwBucketPairInDir {
 protected:
  nlohmann::json conf(const std::string& src_url) const {
    return source_run::conf(env, "OSS", src_url, OssTestServer::ACCESS_KEY, OssTestServer::SECRET_KEY, src_bucket,
                            dest_bucket);
  }

  std::string last_result() { return source_run::last_result(dir); }

  nlohmann::json dest(const std::string& args) { return aws_json(env, env.rgw_url, args); }
};

using source_run::bytes_of;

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

  std::ofstream(dir / "migration.conf") << conf(source.endpoint()).dump();
  run_vantu({"start"}, dir);

  static const std::regex summary(
      R"(bucket: \[(.*)\] migration (completed|interrupted) \| .* \| scanned nums: (\d+) \| ignored nums: (\d+) \| )"
      R"(failed nums: (\d+) \| finished nums: (\d+) \| migration size: (\S+))");
  const std::string line = last_result();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, summary)) << line;
  EXPECT_EQ(m[2], "completed");
  EXPECT_EQ(m[3], "7");
  EXPECT_EQ(m[4], "0");
  EXPECT_EQ(m[5], "1");
  EXPECT_EQ(m[6], "6");

  const auto arrived = source_run::stored_objects(env, dest_bucket);
  std::map<std::string, std::pair<size_t, std::string>> expected;
  for (const auto& [key, o] : seeded)
    if (o.storage_class != "ColdArchive")
      expected[key] = {o.body.size(), o.storage_class == "IA" ? "STANDARD_IA" : "STANDARD"};
  EXPECT_EQ(arrived, expected);

  bool failure_recorded = false;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("Migration_Failure_") != std::string::npos)
      failure_recorded |= read_file(e.path()).find("cold/archived.dat") != std::string::npos;
  EXPECT_TRUE(failure_recorded);

  const auto head = dest("s3api head-object --bucket " + dest_bucket + " --key plain.txt");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentType"], "text/plain");
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"owner", "team-a"}, {"purpose", "e2e check"}}));
  const auto tags = dest("s3api get-object-tagging --bucket " + dest_bucket + " --key plain.txt");
  ASSERT_TRUE(tags.is_object());
  EXPECT_EQ(tags["TagSet"], (nlohmann::json::array({{{"Key", "project"}, {"Value", "vantu"}},
                                                     {{"Key", "stage"}, {"Value", "test"}}})));
  const auto odd = dest("s3api head-object --bucket " + dest_bucket + " --key '" +
                        std::string("odd/\xc3\xbcnic\xc3\xb8" "de/\xe2\x82\xac.json") + "'");
  ASSERT_TRUE(odd.is_object());
  EXPECT_EQ(odd["ContentType"], "application/json");

  const auto big_head = dest("s3api head-object --bucket " + dest_bucket + " --key big/seventeen.bin");
  ASSERT_TRUE(big_head.is_object());
  EXPECT_EQ(big_head["ContentType"], "video/mp4");
  // A copy in parts carries the source's entity tag along, as the destination
  // cannot reproduce it.
  char crc[17];
  std::snprintf(crc, sizeof crc, "%016llx", static_cast<unsigned long long>(crc64(seeded["big/seventeen.bin"].body)));
  const std::string source_etag = std::string(crc) + crc;  // the loopback service's ETag, lower-cased
  EXPECT_EQ(big_head["Metadata"], (nlohmann::json{{"kind", "large"}, {"vantu-checksum", source_etag}}));
  EXPECT_NE(big_head["ETag"].get<std::string>().find('-'), std::string::npos) << "not uploaded in parts";
  EXPECT_TRUE(source_run::stored_bytes(env, dest_bucket, "big/seventeen.bin", dir / "big.copy") ==
              seeded["big/seventeen.bin"].body)
      << "the downloaded bytes differ";
}

}  // namespace
