// Whole runs of the built binary from an OSS source (the loopback OSS
// service) into the local RADOS Gateway, read back with awscli: what only
// OSS does (what every source carries is source_e2e_rgw_test's).
#include <gtest/gtest.h>

#include <map>

#include "support/oss_server.h"
#include "support/source_run.h"

namespace {

class OssEndToEnd : public SourceRunToRgw {};

// An archive not restored: the service refuses its reads, so the object
// fails with a record instead of arriving. A restored one arrives as GLACIER.
TEST_F(OssEndToEnd, AnArchiveNotRestoredFailsWithARecordARestoredOneArrives) {
  OssTestServer source(src_bucket);
  OssTestServer::Object archived, restored;
  archived.body = "frozen";
  archived.storage_class = "ColdArchive";
  restored.body = "thawed";
  restored.storage_class = "ColdArchive";
  restored.restored = true;
  source.objects = {{"cold/archived.dat", archived}, {"cold/restored.dat", restored}};

  const auto run = start(conf("OSS", source.endpoint(), OssTestServer::ACCESS_KEY, OssTestServer::SECRET_KEY));
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->state, "completed");
  EXPECT_EQ(run->scanned, 2);
  EXPECT_EQ(run->failed, 1);
  EXPECT_EQ(run->finished, 1);
  EXPECT_EQ(arrived(), (std::map<std::string, std::pair<size_t, std::string>>{{"cold/restored.dat", {6, "GLACIER"}}}));

  bool failure_recorded = false;
  for (const auto& file : failure_files())
    failure_recorded |= read_file(file).find("cold/archived.dat") != std::string::npos;
  EXPECT_TRUE(failure_recorded);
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
