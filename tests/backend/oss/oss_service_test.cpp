// OSS_Service against the loopback OSS service, which checks the V1 or V4
// signature of every request it gets.
#include "backend/oss/oss_service.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/backend_factory.h"
#include "backend/last_modified.h"
#include "backend/oss/oss_failures.h"
#include "support/failure_of.h"
#include "support/oss_server.h"

namespace {

// Pairs a loopback server with an OSS_Service pointed at it, seeds the server's objects directly,
// then compares what the service returns with what was seeded. The OssSigned tests run once for
// each signature version, while the OssService tests that use the fixture fix one. A client has to
// be created through _create_client() before requests are made, which connected() does for the
// fixture. The underscore methods report trouble by throwing, so tests catch it with failure_of;
// download() returns a result record with a state instead.
const std::string BUCKET = "seeded";

struct Fixture {
  // The secret can differ from the server's to provoke a signature mismatch, and the host decides
  // whether the bucket travels in the path or in the host name.
  explicit Fixture(bool v4, const std::string& secret = OssTestServer::SECRET_KEY,
                   const std::string& host = "127.0.0.1")
      : server(BUCKET), service(OssTestServer::ACCESS_KEY, secret, BUCKET, server.endpoint(host)) {
    // A region is what switches the service to V4 signing; left unset, it signs with V1.
    if (v4) service.auth.region = OssTestServer::REGION;
    // Retries still happen, but their waits take no time.
    service.auth.sleep = [](double) {};
    service.auth.connect_timeout_s = 2;
    service.auth.read_timeout_s = 5;
  }
  // Runs after the constructor has filled service.auth, so the client is created with the region,
  // sleep and timeouts already in place.
  OSS_Service& connected() { return service._create_client(); }

  // Must stay declared before service: members are initialised in declaration order, and service's
  // initialiser asks the server for its endpoint.
  OssTestServer server;
  OSS_Service service;
};

// The parameter is true for V4 and false for V1.
class OssSigned : public ::testing::TestWithParam<bool> {};

TEST_P(OssSigned, ListsEveryKeyPageByPageWithOddCharactersDecoded) {
  Fixture f(GetParam());
  // These keys hold characters that a URL or an XML document has to escape, plus a slash and
  // non-ASCII UTF-8 bytes, so a missing or doubled decoding step changes at least one of them.
  const std::set<std::string> keys = {"a b", "c+d", "e%f", "g&h=i", "dir/\xE6\x97\xA5\xE6\x9C\xAC", "plain", "x?y"};
  for (const auto& k : keys) f.server.objects[k].body = "body of " + k;
  auto& oss = f.connected();
  EXPECT_FALSE(oss._is_bucket_empty());
  std::set<std::string> listed;
  std::optional<std::string> marker = "";
  // Seven keys at two a page need four pages. The limit of ten ends the loop if the marker never
  // advances, and the comparison of the key sets then fails.
  for (int page = 0; page < 10; ++page) {
    const auto result = oss._list_objects_for_eva(marker, 2, "");
    EXPECT_LE(result.keys.size(), 2u);
    for (const auto& k : result.keys) {
      listed.insert(k);
      // For the key "a b" the body is "body of a b", so the size must be 8 + 3 = 11.
      EXPECT_EQ(result.sizes.at(k), static_cast<int64_t>(("body of " + k).size()));
      EXPECT_EQ(result.last_modified.at(k), *epoch_from_iso8601("2026-12-15T10:20:30Z"));
    }
    if (!result.is_truncated) break;
    marker = result.next_key_marker;
  }
  EXPECT_EQ(listed, keys);
  EXPECT_EQ(oss._list_objects(std::string(""), 100, "dir/").keys,
            std::vector<std::string>{"dir/\xE6\x97\xA5\xE6\x9C\xAC"});
  // Looks at the counter of the other version: a V4 run must have sent no V1 request, and the
  // reverse.
  EXPECT_EQ(GetParam() ? f.server.v1_requests.load() : f.server.v4_requests.load(), 0);
}

TEST_P(OssSigned, ReadsWholeAndRangedBodiesCheckedByCrcAndLength) {
  Fixture f(GetParam());
  // 1000 filler bytes and 4 of "tail" make 1004, so "tail" sits at offsets 1000 to 1003.
  f.server.objects["k y"].body = std::string(1000, 'x') + "tail";
  f.server.objects["no-crc"].body = "abc";
  // Without a checksum from the server the read is accepted on its length.
  f.server.objects["no-crc"].send_crc = false;
  auto& oss = f.connected();
  EXPECT_EQ(oss._download("k y", 1004, std::nullopt, std::nullopt).size(), 1004u);
  // Both ends of a ByteRange are included: 1003 - 1000 + 1 = 4 bytes, the expected length passed
  // before it.
  EXPECT_EQ(oss._download("k y", 4, ByteRange{1000, 1003}, std::nullopt), "tail");
  EXPECT_EQ(oss._download("no-crc", 3, std::nullopt, std::nullopt), "abc");

  testing::internal::CaptureStdout();
  // The range yields 4 bytes but 5 are expected, so the length check fails and prints the length
  // it got.
  const Failure short_range = failure_of([&] { oss._download("k y", 5, ByteRange{1000, 1003}, std::nullopt); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error download ,content_length =  4\n");
  EXPECT_EQ(short_range.code, FailureCode::ContentMismatch);
  EXPECT_STREQ(short_range.what(), CONTENT_MISMACH);

  // The length is right this time, so the checksum alone fails the read. The code is the same as
  // for a wrong length, but the text differs and nothing is printed.
  f.server.wrong_crc = true;
  testing::internal::CaptureStdout();
  const Failure bad_crc = failure_of([&] { oss._download("k y", 1004, std::nullopt, std::nullopt); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(bad_crc.code, FailureCode::ContentMismatch);
  EXPECT_STREQ(bad_crc.what(), CONTENT_INCONSISTENT);
}

// A domain endpoint puts the bucket in the host name, and both signatures
// still sign it as part of the resource.
TEST_P(OssSigned, DomainEndpointsTakeTheBucketInTheHostName) {
  Fixture f(GetParam(), OssTestServer::SECRET_KEY, "oss-test.localhost");
  f.server.objects["dir/a b+c.txt"].body = "hosted";
  auto& oss = f.connected();
  EXPECT_EQ(oss._list_objects(std::string(""), 100, "dir/").keys, std::vector<std::string>{"dir/a b+c.txt"});
  EXPECT_EQ(oss._download("dir/a b+c.txt", 6, std::nullopt, std::nullopt), "hosted");
  // Comparing with the total proves that no request fell back to putting the bucket in the path.
  EXPECT_EQ(f.server.virtual_host_requests.load(), f.server.requests.load());
  EXPECT_EQ((GetParam() ? f.server.v4_requests : f.server.v1_requests).load(), f.server.requests.load());
}

INSTANTIATE_TEST_SUITE_P(V1AndV4, OssSigned, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "V4" : "V1"; });

TEST(OssService, HeadGivesStorageClassLowerCaseEtagMetadataAndTime) {
  Fixture f(true);
  // Each reported class doubles as the object's key. Matching is case-sensitive: "IA" gives
  // STANDARD_IA, while "ia" gives STANDARD.
  const std::vector<std::pair<std::string, std::string>> classes = {
      {"IA", "STANDARD_IA"}, {"Archive", "GLACIER"},  {"ColdArchive", "GLACIER"}, {"DeepColdArchive", "GLACIER"},
      {"ia", "STANDARD"},    {"Standard", "STANDARD"}};
  for (const auto& [reported, mapped] : classes) f.server.objects[reported].storage_class = reported;
  auto& o = f.server.objects["meta"];
  o.body = "hello";
  o.content_type = "text/plain";
  // Names keep their case; the prefix test does not ignore it.
  o.meta = {{"author", "ann"}, {"Color", "red"}};
  // Neither header may show up in the metadata: the first has the prefix in another case, the
  // second lacks the hyphen after "meta".
  o.headers = {{"X-Oss-Meta-Size", "9"}, {"x-oss-metadata", "no"}};
  auto& oss = f.connected();
  for (const auto& [reported, mapped] : classes) EXPECT_EQ(oss._get_obj_metadata(reported).storage_class, mapped);
  const auto m = oss._get_obj_metadata("meta");
  EXPECT_EQ(m.content_length, 5);
  EXPECT_EQ(m.content_type, "text/plain");
  // Stops the test here if the tag is absent, because the next checks dereference it.
  ASSERT_TRUE(m.etag);
  EXPECT_EQ(m.etag->size(), 32u);
  EXPECT_EQ(*m.etag, signing::lower(*m.etag));
  EXPECT_EQ(*m.metadata, (StringMap{{"author", "ann"}, {"Color", "red"}}));
  EXPECT_EQ(m.last_modified, *epoch_from_http_date("Tue, 15 Dec 2026 10:20:30 GMT"));
  // A time that cannot be parsed fails the whole head instead of yielding a made-up time.
  f.server.objects["bad-time"].last_modified = "yesterday";
  EXPECT_EQ(failure_of([&] { oss._get_obj_metadata("bad-time"); }).code, FailureCode::Failed);
}

TEST(OssService, AclDefaultTakesTheBucketsAndTagsComeBackAsAMap) {
  Fixture f(false);
  f.server.bucket_acl = "public-read";
  f.server.objects["follows"].acl = "default";
  f.server.objects["own"].acl = "private";
  f.server.objects["own"].tags = {{"team", "blue"}, {"a b", "c&d"}};
  auto& oss = f.connected();
  EXPECT_EQ(oss._get_object_acl("follows"), "public-read");
  EXPECT_EQ(oss._get_object_acl("own"), "private");
  EXPECT_EQ(oss._get_object_tagging("own"), (TagMap{{"team", "blue"}, {"a b", "c&d"}}));
  // An object without tags gives an empty map, not a failure.
  EXPECT_TRUE(oss._get_object_tagging("follows").empty());
}

TEST(OssService, ErrorAnswersBecomeTypedFailures) {
  Fixture f(true);
  f.server.objects["frozen"].body = "cold";
  f.server.objects["frozen"].storage_class = "ColdArchive";
  auto& oss = f.connected();

  // Kept until the end of the test, where its error code and message are checked as well.
  const Failure missing = failure_of([&] { oss._get_obj_metadata("nope"); });
  EXPECT_EQ(missing.code, FailureCode::NotFound);
  EXPECT_EQ(missing.service, OSS_SERVER);

  const Failure frozen = failure_of([&] { oss._download("frozen", 4, std::nullopt, std::nullopt); });
  EXPECT_EQ(frozen.code, FailureCode::Rejected);
  EXPECT_EQ(frozen.status->as_int(), 403);
  EXPECT_EQ(frozen.error_code, "InvalidObjectState");
  EXPECT_EQ(frozen.message, "The operation is not valid for the object's state");

  // The server refuses two requests and then recovers; the counter reaching zero shows that a
  // single call absorbed both refusals.
  f.server.failures_503 = 2;
  EXPECT_NO_THROW(oss._is_bucket_exist());
  EXPECT_EQ(f.server.failures_503.load(), 0);

  // A failed head has no body: its error travels base64-encoded in x-oss-err.
  EXPECT_EQ(missing.error_code, "NoSuchKey");
  EXPECT_EQ(missing.message, "The specified key does not exist.");
}

// A connection dropped before the answer (like a read that times out) is a
// request error worth another attempt, as for COS and S3.
TEST(OssService, ADroppedConnectionIsARequestTimeoutTriedAgain) {
  Fixture f(true);
  f.server.objects["k"].body = "body";
  auto& oss = f.connected();
  // Far more drops than the attempts made here, so the server is still dropping connections when
  // download() is called below.
  f.server.dropped = 1000;
  const Failure dropped = failure_of([&] { oss._download("k", 4, std::nullopt, std::nullopt); });
  EXPECT_EQ(dropped.status->as_int(), oss_failures::REQUEST_ERROR_STATUS);
  EXPECT_EQ(dropped.code, FailureCode::Timeout);
  // The public method turns the same failure into a record with state -1 instead of throwing.
  const auto result = oss.download("k", 4);
  EXPECT_EQ(result.state, -1);
  EXPECT_EQ(result.errmsg, Value("RequestTimeout")) << result.to_string();
}

TEST(OssService, BadSignatureAndNoAnswerAreFailuresOfTheClient) {
  // The server keeps its own secret, so the signature it computes differs from the one sent.
  Fixture wrong_key(false, "not-the-secret");
  const Failure denied = failure_of([&] { wrong_key.connected()._is_bucket_exist(); });
  EXPECT_EQ(denied.error_code, "SignatureDoesNotMatch");
  EXPECT_EQ(denied.code, FailureCode::Rejected);

  OSS_Service nobody("ak", "sk", BUCKET, "http://127.0.0.1:" + std::to_string(closed_port()));
  // This service is built without the fixture, so its retry waits have to be disabled by hand.
  nobody.auth.sleep = [](double) {};
  const Failure unreachable = failure_of([&] { nobody._create_client()._is_bucket_empty(); });
  EXPECT_EQ(unreachable.status->as_int(), oss_failures::REQUEST_ERROR_STATUS);
  EXPECT_EQ(unreachable.code, FailureCode::Timeout);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(unreachable.first_arg().rfind("RequestError: ", 0), 0u);

  // _create_client() is deliberately not called, so the request must end with the client error
  // status, not a connection failure.
  OSS_Service not_created("ak", "sk", BUCKET, "http://127.0.0.1:1");
  EXPECT_EQ(failure_of([&] { not_created._is_bucket_exist(); }).status->as_int(), oss_failures::CLIENT_ERROR_STATUS);
}

TEST(OssService, AddressesDomainsByHostAndAddressesByPath) {
  EXPECT_TRUE(http::takes_path_style("127.0.0.1"));
  EXPECT_TRUE(http::takes_path_style("localhost"));
  EXPECT_TRUE(http::takes_path_style("[::1]"));
  // An IPv6 literal with a port is an address too.
  EXPECT_EQ(http::Endpoint::parse("http://[::1]:9000").host, "[::1]");
  // The host keeps its brackets and loses the path.
  EXPECT_EQ(http::Endpoint::parse("https://[2001:db8::5]/base").host, "[2001:db8::5]");
  EXPECT_EQ(http::addressing_for("http://[::1]:9000"), http::AddressingStyle::Path);
  EXPECT_EQ(http::addressing_for("http://oss.example.com:9000"), http::AddressingStyle::VirtualHost);
  EXPECT_FALSE(http::takes_path_style("oss-cn-hangzhou.aliyuncs.com"));
  EXPECT_TRUE(is_available_source_type("OSS"));
  // The cast checks the concrete type the factory built. The temporary owner lives until the end
  // of the statement, long enough for the null comparison.
  EXPECT_NE(dynamic_cast<OSS_Service*>(make_source_backend("OSS", "a", "s", "b", "oss-cn-hangzhou.aliyuncs.com").get()),
            nullptr);
}

}  // namespace
