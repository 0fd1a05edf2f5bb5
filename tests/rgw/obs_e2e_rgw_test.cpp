// A whole run of the built binary from an OBS source (the loopback OBS
// service) into the local RADOS Gateway, read back with awscli, and a retry
// run that picks up its failures: what only OBS does (what every source
// carries is source_e2e_rgw_test's).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/obs_server.h"
#include "support/source_run.h"

namespace fs = std::filesystem;

namespace {

class ObsEndToEnd : public SourceRunToRgw {
 protected:
  nlohmann::json obs_conf(const std::string& src_url) const {
    return conf("OBS", src_url, ObsTestServer::ACCESS_KEY, ObsTestServer::SECRET_KEY);
  }

  // The failure records of the runs so far, by key: their Errmsg texts.
  std::map<std::string, std::vector<std::string>> failure_records() const {
    std::map<std::string, std::vector<std::string>> records;
    for (const auto& path : failure_files()) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        const auto record = nlohmann::json::parse(line);
        records[record["Key"]].push_back(record["Errmsg"]);
      }
    }
    return records;
  }
};

TEST_F(ObsEndToEnd, ObsMetadataAndGrantsArriveAndARetryRunPicksUpTheFailures) {
  ObsTestServer source(src_bucket);
  auto object = [](std::string body, std::string content_type = "application/octet-stream") {
    ObsTestServer::Object o;
    o.body = std::move(body);
    o.content_type = std::move(content_type);
    return o;
  };
  std::map<std::string, ObsTestServer::Object> seeded;
  seeded["plain.txt"] = object("hello from obs", "text/plain");
  seeded["plain.txt"].headers = {{"x-obs-meta-owner", "team-a"}, {"x-obs-meta-purpose", "e2e%20check"}};
  seeded["plain.txt"].grants = ObsTestServer::grants_of("public-read");
  seeded["denied/secret.dat"] = object("not yet");
  seeded["bad-meta/blank.dat"] = object("cannot carry its metadata");
  seeded["bad-meta/blank.dat"].headers = {{"x-obs-meta-na%20me", "v"}};
  source.objects = seeded;
  source.faults["denied/secret.dat"] = {403, "AccessDenied", "denied by policy: ask the owner", true, "", "GET"};

  auto run = start(obs_conf(source.endpoint()));
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->state, "completed");
  EXPECT_EQ(run->scanned, 3);
  EXPECT_EQ(run->failed, 2);
  EXPECT_EQ(run->finished, 1);

  const auto failed_files = failure_files();
  const auto records = failure_records();
  ASSERT_EQ(failed_files.size(), 1u);
  // The error answer's text OBS_ERROR:403:AccessDenied:denied by policy: ask
  // the owner, split at its colons: the record keeps the message up to its
  // first colon.
  EXPECT_EQ(records.at("denied/secret.dat"), std::vector<std::string>{"denied by policy"});
  ASSERT_EQ(records.at("bad-meta/blank.dat").size(), 1u);
  EXPECT_NE(records.at("bad-meta/blank.dat")[0].find("\"na me\" of OBS object bad-meta/blank.dat is no valid HTTP"),
            std::string::npos)
      << records.at("bad-meta/blank.dat")[0];
  {
    const std::lock_guard<std::mutex> lock(source.mutex);
    EXPECT_GE(source.requests_per_key["denied/secret.dat"], 3);
  }

  std::map<std::string, std::pair<size_t, std::string>> expected;
  for (const auto& [key, o] : seeded)
    if (key.rfind("denied/", 0) != 0 && key.rfind("bad-meta/", 0) != 0)
      expected[key] = {o.body.size(), "STANDARD"};
  EXPECT_EQ(arrived(), expected);

  // Metadata values travel percent-encoded and arrive decoded.
  const auto head = dest_head("plain.txt");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"owner", "team-a"}, {"purpose", "e2e check"}}));
  const auto acl = dest("s3api get-object-acl --bucket " + dest_bucket + " --key plain.txt");
  ASSERT_TRUE(acl.is_object());
  bool public_read = false;
  for (const auto& grant : acl["Grants"])
    public_read |= grant["Grantee"].value("URI", "") == "http://acs.amazonaws.com/groups/global/AllUsers" &&
                   grant["Permission"] == "READ";
  EXPECT_TRUE(public_read) << acl.dump();

  // The service lets the denied object be read now; a retry run of the
  // failure file copies it, and the metadata that cannot travel fails again.
  {
    const std::lock_guard<std::mutex> lock(source.mutex);
    source.faults.clear();
  }
  auto retry = obs_conf(source.endpoint());
  retry["failRetryMode"] = "True";
  retry["retryFailFiles"] = {failed_files[0].filename().string()};
  run = start(retry);
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->scanned, 2);
  EXPECT_EQ(run->failed, 1);
  EXPECT_EQ(run->finished, 1);
  EXPECT_EQ(stored_bytes("denied/secret.dat"), "not yet");
}

}  // namespace
