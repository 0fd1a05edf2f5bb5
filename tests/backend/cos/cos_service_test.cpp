// COS_Service against the loopback COS service, which checks the signature
// of every request it gets.
#include "backend/cos/cos_service.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/backend_factory.h"
#include "backend/cos/cos_failures.h"
#include "backend/cos/cos_request_signer.h"
#include "backend/last_modified.h"
#include "support/failure_of.h"
#include "support/cos_server.h"

namespace {

const std::string BUCKET = "seeded-1250000000";

// A loopback server and a service pointed at it. The sleep between attempts is replaced by nothing
// and the timeouts are short, so tests of failing requests finish quickly.
struct Fixture {
  explicit Fixture(bool virtual_host = false, const std::string& secret = CosTestServer::SECRET_KEY)
      : server(BUCKET),
        service(CosTestServer::ACCESS_KEY, secret, BUCKET,
                virtual_host ? server.domain_endpoint() : server.endpoint()) {
    service.sleep = [](double) {};
    service.connect_timeout_s = 2;
    service.read_timeout_s = 5;
  }
  COS_Service& connected() { return service._create_client(); }

  // Declared before service, because members are built in this order and service takes its
  // endpoint from server.
  CosTestServer server;
  COS_Service service;
};

// Path style for an IP address, virtual-host style for a domain name: both
// must sign what they send.
class CosAddressed : public ::testing::TestWithParam<bool> {};

// Follows the markers through eight keys in pages of at most three, which takes at least three
// pages, and compares the set collected with the set stored. A key decoded wrongly would show up
// as one missing and one unknown name.
TEST_P(CosAddressed, ListsEveryKeyPageByPageWithOddCharactersDecoded) {
  Fixture f(GetParam());
  const std::set<std::string> keys = {"a b", "c+d", "e%f", "g&h=i", "dir/\xE6\x97\xA5\xE6\x9C\xAC", "plain", "x?y",
                                      "dir/sub/"};
  for (const auto& k : keys) f.server.objects[k].body = "body of " + k;
  f.server.objects["a b"].listed_time = "2024-01-02T03:04:05.678Z";
  auto& cos = f.connected();
  EXPECT_FALSE(cos._is_bucket_empty());
  EXPECT_EQ(cos._is_bucket_exist().status, 200);
  std::set<std::string> listed;
  std::optional<std::string> marker = "";
  // The bound of ten pages ends the loop even if the marker does not advance.
  for (int page = 0; page < 10; ++page) {
    const auto result = cos._list_objects_for_eva(marker, 3, "");
    EXPECT_LE(result.keys.size(), 3u);
    for (const auto& k : result.keys) {
      listed.insert(k);
      // Sizes tie an entry to its own key: "a b" holds "body of a b", 11 bytes.
      EXPECT_EQ(result.sizes.at(k), static_cast<int64_t>(("body of " + k).size()));
    }
    if (!result.is_truncated) break;
    marker = result.next_key_marker;
  }
  EXPECT_EQ(listed, keys);
  const auto dir = cos._list_objects(std::string(""), 100, "dir/");
  // Keys come in byte order: after dir/ the first goes on with s, 0x73, and the second with 0xE6.
  EXPECT_EQ(dir.keys, (std::vector<std::string>{"dir/sub/", "dir/\xE6\x97\xA5\xE6\x9C\xAC"}));
  EXPECT_FALSE(dir.is_truncated);
  EXPECT_FALSE(dir.next_key_marker);
  EXPECT_EQ(cos._list_objects(std::string(""), 100, "a").last_modified.at("a b"),
            *epoch_from_iso8601("2024-01-02T03:04:05Z"));
  EXPECT_EQ(f.server.bad_signatures.load(), 0);
  // Shows that the parameter took effect: virtual-host requests are counted in that mode and
  // absent in the other.
  EXPECT_EQ(f.server.virtual_host_requests.load() > 0, GetParam());
}

// The loopback service checks the signature against the path the request
// arrived at: a request signed for one path and sent to another is refused.
TEST(CosService, ASignatureHoldsOnlyForThePathItWasMadeFor) {
  Fixture f;
  f.server.objects["k"].body = "v";
  const CosRequestSigner signer({CosTestServer::ACCESS_KEY, CosTestServer::SECRET_KEY});
  // Signs a request for one path, then sends its headers to another and returns the status. With
  // equal paths the signature must hold, so a 403 below comes from the difference in path alone.
  const auto status = [&](const std::string& signed_path, const std::string& sent_path) {
    http::OutgoingRequest r;
    r.method = "HEAD";
    r.host = f.server.endpoint().substr(std::string("http://").size());
    r.path = signed_path;
    signer.sign(r, std::time(nullptr));
    http::Request request;
    request.method = "HEAD";
    request.url = f.server.endpoint() + sent_path;
    request.headers = r.headers;
    return http::perform(request, {}).status;
  };
  const std::string bucket_path = "/" + BUCKET;
  EXPECT_EQ(status(bucket_path + "/k", bucket_path + "/k"), 200);
  EXPECT_EQ(status(bucket_path, bucket_path), 200);
  // A trailing slash is enough to make a different path.
  EXPECT_EQ(status(bucket_path + "/", bucket_path), 403);
  EXPECT_EQ(status(bucket_path + "/", bucket_path + "/k"), 403);
  EXPECT_EQ(status("/k", bucket_path + "/k"), 403);
}

// Runs the listing test once by path and once by virtual host, with those words at the end of the
// test names.
INSTANTIATE_TEST_SUITE_P(PathAndVirtualHost, CosAddressed, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "VirtualHost" : "Path"; });

TEST(CosService, AListedTimeThatIsNoTimeFailsThePage) {
  Fixture f;
  for (const char* k : {"a", "b", "c", "d"}) f.server.objects[k].body = k;
  f.server.objects["c"].listed_time = "yesterday";
  auto& cos = f.connected();
  // a and b fill the first page, so the bad time of c is not met yet; the page after b begins with
  // c and fails as a whole, d included.
  EXPECT_EQ(cos._list_objects(std::string(""), 2, "").keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(failure_of([&] { cos._list_objects(std::string("b"), 2, ""); }).code, FailureCode::Failed);
}

TEST(CosService, HeadGivesStorageClassEtagAsSentMetadataAndTime) {
  Fixture f;
  // Pairs of the class the service reports and the name expected for it. Lower case is not
  // recognised and, like an empty class and INTELLIGENT_TIERING, gives STANDARD.
  const std::vector<std::pair<std::string, std::string>> classes = {
      {"STANDARD_IA", "STANDARD_IA"}, {"MAZ_STANDARD_IA", "STANDARD_IA"}, {"ARCHIVE", "GLACIER"},
      {"DEEP_ARCHIVE", "GLACIER"},    {"INTELLIGENT_TIERING", "STANDARD"}, {"standard_ia", "STANDARD"},
      {"", "STANDARD"}};
  for (const auto& [reported, mapped] : classes) f.server.objects["class-" + reported].storage_class = reported;
  auto& o = f.server.objects["meta"];
  o.body = "hello";
  o.content_type = "text/plain";
  // Names keep their case; the prefix test does not ignore it.
  o.meta = {{"author", "ann"}, {"Color", "red"}};
  // Near misses: the first differs from the metadata prefix in case, the second lacks the dash
  // after meta. Neither may show up in the map below.
  o.headers = {{"X-Cos-Meta-Size", "9"}, {"x-cos-metadata", "no"}};
  auto& cos = f.connected();
  for (const auto& [reported, mapped] : classes)
    EXPECT_EQ(cos._get_obj_metadata("class-" + reported).storage_class, mapped) << reported;
  const auto m = cos._get_obj_metadata("meta");
  EXPECT_EQ(m.content_length, 5);
  EXPECT_EQ(m.content_type, "text/plain");
  ASSERT_TRUE(m.etag);
  EXPECT_EQ(m.etag->size(), 32u);
  // A tag equal to its own lower-case form would mean that upper-case letters were lost.
  EXPECT_NE(*m.etag, signing::lower(*m.etag)) << "the entity tag keeps its case";
  EXPECT_EQ(*m.metadata, (StringMap{{"author", "ann"}, {"Color", "red"}}));
  EXPECT_EQ(m.last_modified, *epoch_from_http_date("Tue, 15 Dec 2026 10:20:30 GMT"));
  f.server.objects["bad-time"].last_modified = "yesterday";
  EXPECT_EQ(failure_of([&] { cos._get_obj_metadata("bad-time"); }).code, FailureCode::Failed);
}

TEST(CosService, DownloadsAreCheckedByLengthAndWholeOnesByCrc) {
  Fixture f;
  // 1004 bytes: 1000 of x, then tail at offsets 1000 to 1003, so a range counts both its ends.
  f.server.objects["k y"].body = std::string(1000, 'x') + "tail";
  f.server.objects["no-crc"].body = "abc";
  f.server.objects["no-crc"].send_crc = false;
  auto& cos = f.connected();
  EXPECT_EQ(cos._download("k y", 1004, std::nullopt, std::nullopt).size(), 1004u);
  EXPECT_EQ(cos._download("k y", 4, ByteRange{1000, 1003}, std::nullopt), "tail");
  EXPECT_EQ(cos._download("no-crc", 3, std::nullopt, std::nullopt), "abc");

  // One byte short of the head's size, whole or ranged: a line and the length failure.
  for (const auto& range : {std::optional<ByteRange>(), std::optional<ByteRange>(ByteRange{1000, 1003})}) {
    // One more than arrives: the whole object has 1004 bytes against 1005 asked for, the range 4
    // against 5. The printed line names the length that arrived, expected - 1.
    const int64_t expected = range ? 5 : 1005;
    testing::internal::CaptureStdout();
    const Failure short_body = failure_of([&] { cos._download("k y", expected, range, std::nullopt); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error download ,content_length =  " + std::to_string(expected - 1) + "\n");
    EXPECT_EQ(short_body.code, FailureCode::ContentMismatch);
    EXPECT_STREQ(short_body.what(), CONTENT_MISMACH);
  }

  // A body of the right length that is not what the service stored.
  for (auto* fault : {&f.server.wrong_crc, &f.server.corrupt_body}) {
    *fault = true;
    // A checksum failure has the same code as a length failure, but another text and no printed
    // line.
    testing::internal::CaptureStdout();
    const Failure bad_crc = failure_of([&] { cos._download("k y", 1004, std::nullopt, std::nullopt); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(bad_crc.code, FailureCode::ContentMismatch);
    EXPECT_STREQ(bad_crc.what(), CONTENT_INCONSISTENT);
    EXPECT_EQ(cos._download("k y", 4, ByteRange{1000, 1003}, std::nullopt), "tail") << "ranges carry no CRC";
    *fault = false;
  }

  // Through the normaliser: three attempts, then the mismatch record.
  testing::internal::CaptureStdout();
  // download() returns a record instead of throwing. 1005 bytes are expected and 1004 arrive on
  // each attempt, so the line is printed three times before state -1 is given.
  const auto r = cos.download("k y", 1005);
  std::string three_lines;
  for (int i = 0; i < 3; ++i) three_lines += "error download ,content_length =  1004\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), three_lines);
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.errmsg, Value("DownloadContentsMismatch"));
}

TEST(CosService, CannedAclComesFromGrantsAndTheBucketStandsInForDefault) {
  struct Case {
    std::string object_acl, bucket_acl, expected;
  };
  // An object ACL of default takes the bucket's; private and public-read stand whatever the bucket
  // has.
  const std::vector<Case> cases = {
      {"default", "public-read-write", "public-read-write"},
      {"default", "public-read", "public-read"},
      {"default", "private", "private"},
      {"private", "public-read", "private"},
      {"public-read", "private", "public-read"},
      // An object's own public-read-write is not copied: the bucket's ACL decides.
      {"public-read-write", "private", "private"},
      {"public-read-write", "public-read-write", "public-read-write"},
  };
  Fixture f;
  for (size_t i = 0; i < cases.size(); ++i) f.server.objects["o" + std::to_string(i)].acl = cases[i].object_acl;
  auto& cos = f.connected();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Changes between reads through the same service, so a bucket ACL kept from an earlier call
    // would fail the next row: the first two rows expect public-read-write and then public-read.
    f.server.bucket_acl = cases[i].bucket_acl;
    EXPECT_EQ(cos._get_object_acl("o" + std::to_string(i)), cases[i].expected)
        << cases[i].object_acl << " in " << cases[i].bucket_acl;
  }
}

TEST(CosService, TagsComeBackAsAMapAndAMissingTagSetIsNoTags) {
  Fixture f;
  // The tag team is stored twice; the later value, red, is the one the map keeps.
  f.server.objects["tagged"].tags = {{{"team", "blue"}, {"a b", "c&d"}, {"team", "red"}}};
  // An empty tag set and an object that had none both read as an empty map, while a key that does
  // not exist is a NotFound failure.
  f.server.objects["emptied"].tags = std::vector<std::pair<std::string, std::string>>{};
  f.server.objects["never"].body = "x";
  auto& cos = f.connected();
  EXPECT_EQ(cos._get_object_tagging("tagged"), (TagMap{{"team", "red"}, {"a b", "c&d"}}));
  EXPECT_TRUE(cos._get_object_tagging("emptied").empty());
  EXPECT_TRUE(cos._get_object_tagging("never").empty());
  const Failure missing = failure_of([&] { cos._get_object_tagging("no such key"); });
  EXPECT_EQ(missing.code, FailureCode::NotFound);
  EXPECT_EQ(missing.error_code, "NoSuchKey");
}

TEST(CosService, ErrorAnswersBecomeTypedFailures) {
  Fixture f;
  f.server.objects["frozen"].body = "cold";
  f.server.objects["frozen"].storage_class = "ARCHIVE";
  f.server.objects["broken"].body = "b";
  f.server.denied_keys = {"broken"};
  auto& cos = f.connected();

  // State -2 marks a missing object; the other failures in these tests that come back as records
  // have -1.
  const auto missing = cos.get_obj_metadata("nope");
  EXPECT_EQ(missing.state, -2);
  EXPECT_EQ(missing.type, "COS");
  EXPECT_EQ(missing.error_status, Value(404));

  // The underscore method throws a Failure that carries the service's own status, code and
  // message, where download() below gives them in a record.
  const Failure frozen = failure_of([&] { cos._download("frozen", 4, std::nullopt, std::nullopt); });
  EXPECT_EQ(frozen.code, FailureCode::Rejected);
  EXPECT_EQ(frozen.service, COS_SERVER);
  EXPECT_EQ(frozen.status->as_int(), 403);
  EXPECT_EQ(frozen.error_code, "InvalidObjectState");
  EXPECT_EQ(frozen.message, "The operation is not valid for the object's storage class");

  const auto broken = cos.download("broken", 1);
  EXPECT_EQ(broken.state, -1);
  EXPECT_EQ(broken.error_status, Value(403));
  EXPECT_EQ(broken.error_code, "AccessDenied");
  EXPECT_EQ(broken.errmsg, Value("Access Denied."));

  // The server answers 503 twice and counts down; the call must get past both by trying again, and
  // zero left shows that both were used up.
  f.server.failures_503 = 2;
  EXPECT_NO_THROW(cos._is_bucket_exist());
  EXPECT_EQ(f.server.failures_503.load(), 0);
}

TEST(CosService, BadSignatureAndNoAnswerAreFailuresOfTheClient) {
  // Making the client succeeds with a wrong secret; the refusal comes with the first listing,
  // under the server's own error code.
  Fixture wrong_key(false, "not-the-secret");
  const auto denied = wrong_key.connected().list_objects("", 10, "");
  EXPECT_EQ(denied.state, -1);
  EXPECT_EQ(denied.type, "COS");
  EXPECT_EQ(denied.error_code, "SignatureDoesNotMatch");

  // Nothing listens on this port, so no service answer exists and the failure carries the client's
  // error code and RequestTimeout.
  COS_Service nobody("ak", "sk", BUCKET, "http://127.0.0.1:" + std::to_string(closed_port()));
  nobody.sleep = [](double) {};
  const auto unreachable = nobody._create_client().is_bucket_empty();
  EXPECT_EQ(unreachable.state, -1);
  EXPECT_EQ(unreachable.type, "COS");
  EXPECT_EQ(unreachable.error_code, cos_failures::CLIENT_ERROR_CODE);
  EXPECT_EQ(unreachable.errmsg, Value("RequestTimeout"));

  // Without a call to _create_client() first, a request ends in a failure with the client's own
  // error code.
  COS_Service not_created("ak", "sk", BUCKET, "ap-guangzhou");
  EXPECT_EQ(failure_of([&] { not_created._is_bucket_exist(); }).error_code, cos_failures::CLIENT_ERROR_CODE);
}

TEST(CosService, SrcUrlNamesARegionOrTheEndpointItself) {
  struct Case {
    std::string src_url, endpoint;
    http::AddressingStyle addressing;
  };
  using enum http::AddressingStyle;
  // A bare region name is expanded to a full endpoint, and a full one is kept as given. Domain
  // names are addressed by virtual host, an IP address or localhost by path.
  for (const auto& c : {Case{"ap-guangzhou", "https://cos.ap-guangzhou.myqcloud.com", VirtualHost},
                        Case{"https://cos.accelerate.myqcloud.com", "https://cos.accelerate.myqcloud.com", VirtualHost},
                        Case{"http://10.0.0.7:8080", "http://10.0.0.7:8080", Path},
                        Case{"http://localhost:9000", "http://localhost:9000", Path}}) {
    const auto target = CosClient::target_of(c.src_url);
    EXPECT_EQ(target.endpoint, c.endpoint) << c.src_url;
    EXPECT_EQ(target.addressing, c.addressing) << c.src_url;
  }
  // No text, a domain without its scheme, a region name with a space, and a scheme other than http
  // or https. The constructor takes them as they are; the refusal comes from _create_client().
  for (const std::string bad : {"", "cos.ap-guangzhou.myqcloud.com", "ap guangzhou", "ftp://x"}) {
    COS_Service cos("ak", "sk", BUCKET, bad);
    const Failure refused = failure_of([&] { cos._create_client(); });
    EXPECT_NE(refused.first_arg().find("Invalid COS srcUrl"), std::string::npos) << bad;
  }
  EXPECT_TRUE(is_available_source_type("COS"));
  EXPECT_NE(dynamic_cast<COS_Service*>(make_source_backend("COS", "a", "s", "b", "ap-guangzhou").get()), nullptr);
}

}  // namespace
