// Whole runs of the built binary from a COS source (the loopback COS
// service, named by an endpoint URL in srcUrl) into the local RADOS
// Gateway, read back with awscli, and a retry run that picks up the
// failures of the first: what only COS does (what every source carries is
// source_e2e_rgw_test's).
#include <gtest/gtest.h>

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

TEST_F(CosEndToEnd, AclsAndClassesArriveTheCosWayAndARetryRunPicksUpTheFailures) {
  CosTestServer source(src_bucket);
  source.bucket_acl = "public-read";
  std::map<std::string, CosTestServer::Object> seeded;
  seeded["plain.txt"] = object("hello from cos", "text/plain");
  seeded["plain.txt"].acl = "private";
  seeded["follows-bucket.txt"] = object("default acl");  // no tag set, ACL "default"
  seeded["ia/multi-zone.dat"] = object(bytes_of(2048, 4));
  seeded["ia/multi-zone.dat"].storage_class = "MAZ_STANDARD_IA";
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
  EXPECT_EQ(first->scanned, 5);
  EXPECT_EQ(first->failed, 2);
  EXPECT_EQ(first->finished, 3);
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

  EXPECT_TRUE(dest_tags("follows-bucket.txt").empty());
  // An object with its own private ACL stays private; one that follows its
  // public-read bucket becomes public-read.
  EXPECT_TRUE(public_permissions("plain.txt").empty());
  EXPECT_EQ(public_permissions("follows-bucket.txt"), std::set<std::string>{"READ"});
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
