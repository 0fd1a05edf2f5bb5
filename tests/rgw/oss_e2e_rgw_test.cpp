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

namespace fs = std::filesystem;

namespace {

class OssEndToEnd : public RgwBucketPairInDir {
 protected:
  nlohmann::json conf(const std::string& src_url) const {
    return {{"srcType", "OSS"}, {"srcUrl", src_url}, {"srcAccessKey", OssTestServer::ACCESS_KEY},
            {"srcSecretKey", OssTestServer::SECRET_KEY}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
            {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket},
            {"srcMigrationType", "Bucket"}, {"destPrefix", ""}, {"objectStorageClass", ""}, {"objectAcl", ""},
            {"migrationBeforeModified", ""}, {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5},
            {"processNums", 2}, {"threadNums", 4}, {"logLevel", "DEBUG"}};
  }

  std::string last_result() {
    std::ifstream in(dir / "migration_results.txt");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }

  // The groups of the last results line: 2 state, 3 scanned, 4 ignored,
  // 5 failed, 6 finished; empty when the line has another form.
  std::vector<std::string> summary() {
    static const std::regex form(
        R"(bucket: \[(.*)\] migration (completed|interrupted) \| .* \| scanned nums: (\d+) \| ignored nums: (\d+) \| )"
        R"(failed nums: (\d+) \| finished nums: (\d+) \| migration size: (\S+))");
    const std::string line = last_result();
    std::smatch m;
    if (!std::regex_match(line, m, form)) return {};
    return {m.begin(), m.end()};
  }

  std::vector<fs::path> failure_files() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find("Migration_Failure_") != std::string::npos) found.push_back(e.path());
    return found;
  }

  nlohmann::json dest(const std::string& args) { return aws_json(env, env.rgw_url, args); }
};

std::string bytes_of(size_t size, unsigned seed) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return body;
}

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

  std::ofstream(dir / "migration.conf") << conf(source.endpoint()).dump();
  run_vantu({"start"}, dir);

  const auto m = summary();
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_EQ(m[3], "8");
  EXPECT_EQ(m[4], "0");
  EXPECT_EQ(m[5], "1");
  EXPECT_EQ(m[6], "7");

  const auto listed = dest("s3api list-objects-v2 --bucket " + dest_bucket);
  ASSERT_TRUE(listed.is_object()) << "list-objects-v2 failed";
  std::map<std::string, std::pair<size_t, std::string>> arrived;
  for (const auto& c : listed.value("Contents", nlohmann::json::array()))
    arrived[c["Key"].get<std::string>()] = {c["Size"].get<size_t>(), c.value("StorageClass", "")};
  std::map<std::string, std::pair<size_t, std::string>> expected;
  const std::map<std::string, std::string> classes = {{"IA", "STANDARD_IA"}, {"ColdArchive", "GLACIER"}};
  for (const auto& [key, o] : seeded)
    if (key != "cold/archived.dat")
      expected[key] = {o.body.size(), classes.count(o.storage_class) ? classes.at(o.storage_class) : "STANDARD"};
  EXPECT_EQ(arrived, expected);

  bool failure_recorded = false;
  for (const auto& path : failure_files()) failure_recorded |= read_file(path).find("cold/archived.dat") != std::string::npos;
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
  const fs::path copy = dir / "big.copy";
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api get-object --bucket " + dest_bucket + " --key big/seventeen.bin " + copy.string()));
  EXPECT_TRUE(read_file(copy) == seeded["big/seventeen.bin"].body) << "the downloaded bytes differ";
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

  std::ofstream(dir / "migration.conf") << conf(source.endpoint()).dump();
  run_vantu({"start"}, dir);
  auto m = summary();
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_EQ(m[5], "1");
  EXPECT_EQ(m[6], "1");
  EXPECT_GT(source.wrong_crcs_sent.load(), 1) << "the damaged download was not tried again";
  const auto failures = failure_files();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(read_file(failures[0]).find("damaged/in transit.bin"), std::string::npos);
  EXPECT_EQ(dest("s3api head-object --bucket " + dest_bucket + " --key 'damaged/in transit.bin'"), nullptr);

  {
    const std::lock_guard lock(source.mutex);
    source.objects["damaged/in transit.bin"].wrong_crc = false;
  }
  auto retry = conf(source.endpoint());
  retry["failRetryMode"] = "True";
  retry["retryFailFiles"] = {failures[0].filename().string()};
  std::ofstream(dir / "migration.conf") << retry.dump();
  run_vantu({"start"}, dir);
  m = summary();
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[5], "0");
  EXPECT_EQ(m[6], "1");
  const fs::path copy = dir / "damaged.copy";
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api get-object --bucket " + dest_bucket + " --key 'damaged/in transit.bin' " + copy.string()));
  EXPECT_TRUE(read_file(copy) == bad.body);
}

}  // namespace
