// Whole runs of the built binary from a COS source (the loopback COS
// service, named by an endpoint URL in srcUrl) into the local RADOS
// Gateway, read back with awscli, and a retry run that picks up the
// failures of the first.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "support/cos_server.h"
#include "support/source_run.h"

namespace {

class CosEndToEnd : public SourceRunToRgw {
 protected:
  nlohmann::json cos_conf(const std::string& src_url) const {
    return conf("COS", src_url, CosTestServer::ACCESS_KEY, CosTestServer::SECRET_KEY);
  }

  // The AllUsers permissions that the destination object grants.
  std::set<std::string> public_permissions(const std::string& key) {
    const auto acl = dest("s3api get-object-acl --bucket " + dest_bucket + " --key '" + key + "'");
    EXPECT_TRUE(acl.is_object()) << "get-object-acl " << key;
    std::set<std::string> permissions;
    for (const auto& grant : acl.value("Grants", nlohmann::json::array()))
      if (grant["Grantee"].value("URI", "") == "http://acs.amazonaws.com/groups/global/AllUsers")
        permissions.insert(grant["Permission"].get<std::string>());
    return permissions;
  }
};

CosTestServer::Object object(std::string body, std::string content_type = "application/octet-stream") {
  CosTestServer::Object o;
  o.body = std::move(body);
  o.content_type = std::move(content_type);
  return o;
}

TEST_F(CosEndToEnd, EveryPropertyArrivesAndARetryRunPicksUpTheFailures) {
  CosTestServer source(src_bucket);
  source.bucket_acl = "public-read";
  std::map<std::string, CosTestServer::Object> seeded;
  seeded["plain.txt"] = object("hello from cos", "text/plain");
  seeded["plain.txt"].meta = {{"owner", "team-a"}, {"purpose", "e2e check"}};
  seeded["plain.txt"].tags = {{{"project", "vantu"}, {"stage", "test"}}};
  seeded["plain.txt"].acl = "private";
  seeded["follows-bucket.txt"] = object("default acl");  // no tag set, ACL "default"
  seeded["odd/with space+plus&amp=eq.bin"] = object(bytes_of(1000, 1));
  seeded["odd/\xc3\xbcnic\xc3\xb8" "de/\xe2\x82\xac.json"] = object("{\"a\": 1}", "application/json");
  seeded["odd/percent%2Fliteral"] = object("percent");
  seeded["ia/infrequent.dat"] = object(bytes_of(4096, 2));
  seeded["ia/infrequent.dat"].storage_class = "STANDARD_IA";
  seeded["ia/multi-zone.dat"] = object(bytes_of(2048, 4));
  seeded["ia/multi-zone.dat"].storage_class = "MAZ_STANDARD_IA";
  seeded["big/seventeen.bin"] = object(bytes_of(17 << 20, 3), "video/mp4");
  seeded["big/seventeen.bin"].meta = {{"kind", "large"}};
  // An archive not restored: the service refuses its reads, so it fails
  // with a record in both runs.
  seeded["cold/archived.dat"] = object("frozen");
  seeded["cold/archived.dat"].storage_class = "ARCHIVE";
  // Refused to every request of the first run only.
  seeded["retry/later.bin"] = object(bytes_of(3000, 5));
  source.objects = seeded;
  source.denied_keys = {"retry/later.bin"};

  const auto first = start(cos_conf(source.domain_endpoint()));
  ASSERT_TRUE(first) << last_result();
  EXPECT_EQ(first->state, "completed");
  EXPECT_EQ(first->scanned, 10);
  EXPECT_EQ(first->failed, 2);
  EXPECT_EQ(first->finished, 8);
  EXPECT_GT(source.virtual_host_requests.load(), 0);
  EXPECT_EQ(source.bad_signatures.load(), 0);

  const auto failures = failure_files();
  ASSERT_EQ(failures.size(), 1u);
  const std::string recorded = read_file(failures[0]);
  EXPECT_NE(recorded.find("cold/archived.dat"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("retry/later.bin"), std::string::npos) << recorded;

  {
    const std::lock_guard<std::mutex> lock(source.mutex);
    source.denied_keys.clear();
  }
  auto retry_conf = cos_conf(source.domain_endpoint());
  retry_conf["failRetryMode"] = "True";
  retry_conf["retryFailFiles"] = {failures[0].filename().string()};
  const auto retry = start(retry_conf);
  ASSERT_TRUE(retry) << last_result();
  EXPECT_EQ(retry->scanned, 2);
  EXPECT_EQ(retry->failed, 1);
  EXPECT_EQ(retry->finished, 1);

  std::map<std::string, std::pair<size_t, std::string>> expected;
  for (const auto& [key, o] : seeded)
    if (o.storage_class != "ARCHIVE")
      expected[key] = {o.body.size(), o.storage_class.find("STANDARD_IA") != std::string::npos ? "STANDARD_IA"
                                                                                               : "STANDARD"};
  EXPECT_EQ(arrived(), expected);

  const auto head = dest_head("plain.txt");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentType"], "text/plain");
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"owner", "team-a"}, {"purpose", "e2e check"}}));
  EXPECT_EQ(dest_tags("plain.txt"), (nlohmann::json::array({{{"Key", "project"}, {"Value", "vantu"}},
                                                            {{"Key", "stage"}, {"Value", "test"}}})));
  EXPECT_TRUE(dest_tags("follows-bucket.txt").empty());
  // An object with its own private ACL stays private; one that follows its
  // public-read bucket becomes public-read.
  EXPECT_TRUE(public_permissions("plain.txt").empty());
  EXPECT_EQ(public_permissions("follows-bucket.txt"), std::set<std::string>{"READ"});
  const auto odd = dest_head("odd/\xc3\xbcnic\xc3\xb8" "de/\xe2\x82\xac.json");
  ASSERT_TRUE(odd.is_object());
  EXPECT_EQ(odd["ContentType"], "application/json");

  // A copy in parts carries the source's entity tag, case and all.
  char crc[17];
  std::snprintf(crc, sizeof crc, "%016llX", static_cast<unsigned long long>(crc64(seeded["big/seventeen.bin"].body)));
  expect_copied_in_parts("big/seventeen.bin", seeded["big/seventeen.bin"].body, "video/mp4",
                         {{"kind", "large"}, {"vantu-checksum", std::string(crc) + crc}});
}

// The IP-address form of the endpoint URL, addressed path style.
TEST_F(CosEndToEnd, AnIpEndpointIsAddressedPathStyle) {
  CosTestServer source(src_bucket);
  source.objects["one"] = object("1");
  source.objects["two/2"] = object("22");
  const auto run = start(cos_conf(source.endpoint()));
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->finished, 2);
  EXPECT_EQ(source.virtual_host_requests.load(), 0);
  EXPECT_EQ(source.bad_signatures.load(), 0);
  EXPECT_EQ(arrived().size(), 2u);
}

// A srcUrl that is neither a region nor an endpoint URL ends the run with
// a result line that says so, before anything is read.
TEST_F(CosEndToEnd, ASrcUrlThatIsNoRegionNorUrlEndsTheRunWithAClearError) {
  CosTestServer source(src_bucket);
  source.objects["one"] = object("1");
  EXPECT_FALSE(start(cos_conf("cos.ap-guangzhou.myqcloud.com")));
  EXPECT_NE(last_result().find("Error: Invalid COS srcUrl: cos.ap-guangzhou.myqcloud.com"), std::string::npos)
      << last_result();
  EXPECT_EQ(source.requests.load(), 0);
  EXPECT_TRUE(arrived().empty());
}

}  // namespace
