// OBS_Service against the loopback OBS service, which checks the signature
// of every request it gets.
#include "backend/obs/obs_service.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/backend_factory.h"
#include "backend/last_modified.h"
#include "backend/obs/obs_acl.h"
#include "backend/obs/obs_xml.h"
#include "support/obs_server.h"

namespace {

// Drives the backend's listing, head, download, ACL and tagging calls and checks what comes back
// and, where it matters, how many requests that took. A typical test builds a Fixture, seeds
// objects, faults or a 503 count straight into its server, and then calls connected(). Underscored
// operations such as _download hand back the bare value, while their namesakes without the
// underscore return a result with a state: 0 for success, -2 for a 404 and -1 for the other
// failures here. failed() brings results of different value types to one shape, so that one table
// can compare them.
const std::string BUCKET = "seeded";

// Each Fixture has its own server, so faults and request counts never carry over to another one.
// The secret can be replaced to sign wrongly while the server keeps checking against its own.
struct Fixture {
  explicit Fixture(const std::string& secret = ObsTestServer::SECRET_KEY)
      : server(BUCKET), service(ObsTestServer::ACCESS_KEY, secret, BUCKET, server.endpoint()) {
    // Retries wait through this hook; doing nothing here lets the tests that use up every try
    // finish at once.
    service.settings.sleep = [](double) {};
    service.settings.connect_timeout_s = 2;
    service.settings.read_timeout_s = 5;
  }
  // Creates the client and hands back the fixture's own service, so a test may use the returned
  // reference or f.service. Without this step operations fail, as not_created shows further down.
  OBS_Service& connected() { return service._create_client(); }
  // The lock is needed because the server updates its counts while it answers, apart from the
  // test's own thread.
  int requests_for(const std::string& key) {
    const std::lock_guard<std::mutex> lock(server.mutex);
    return server.requests_per_key[key];
  }

  // Must stay declared before service: members are built in declaration order, and service takes
  // its endpoint from the running server.
  ObsTestServer server;
  OBS_Service service;
};

TEST(ObsService, ListsEveryKeyPageByPageDecodingWhatTheAnswerEncoded) {
  Fixture f;
  // Names that change if decoded once too often or not at all: a second decoding could turn "c+d"
  // into "c d", and "e%f" holds a percent sign that starts no valid escape. The last but one is
  // multi-byte UTF-8.
  const std::set<std::string> keys = {"a b", "c+d", "e%f", "g&h=i", "a/b c", "dir/\xE6\x97\xA5\xE6\x9C\xAC", "x?y"};
  for (const auto& k : keys) f.server.objects[k].body = "body of " + k;
  auto& obs = f.connected();
  EXPECT_EQ(obs._is_bucket_exist().status, 200);
  EXPECT_FALSE(obs._is_bucket_empty());
  std::set<std::string> listed;
  std::optional<std::string> marker = "";  // a first page sends no empty marker
  // Seven keys at two a page need four pages; the limit of ten only stops a listing that never
  // reports its end.
  for (int page = 0; page < 10; ++page) {
    const auto result = obs._list_objects_for_eva(marker, 2, "");
    EXPECT_LE(result.keys.size(), 2u);
    for (const auto& k : result.keys) {
      listed.insert(k);
      // Sizes and times are looked up by the decoded key, and at() throws if they were filed under
      // the encoded spelling. Bodies differ in length with their keys: "a b" gives 8 + 3 = 11
      // bytes.
      EXPECT_EQ(result.sizes.at(k), static_cast<int64_t>(("body of " + k).size()));
      EXPECT_EQ(result.last_modified.at(k), *epoch_from_iso8601("2026-12-15T10:20:30Z"));
    }
    if (!result.is_truncated) break;
    marker = result.next_key_marker;
  }
  EXPECT_EQ(listed, keys);
  // "a/b c" also holds a slash but lies outside the prefix, so one key is left.
  EXPECT_EQ(obs._list_objects(std::string(""), 100, "dir/").keys,
            std::vector<std::string>{"dir/\xE6\x97\xA5\xE6\x9C\xAC"});
}

TEST(ObsService, ListingKeysAreDecodedOnlyWhenTheAnswerSaysSo) {
  // Both pages carry the same key text and differ only in the EncodingType element. The upper-case
  // TRUE checks that the truncation flag is read whatever its case.
  const auto page = [](const std::string& encoding) {
    return "<ListBucketResult>" + encoding +
           "<IsTruncated>TRUE</IsTruncated><NextMarker>a%2Fb+c</NextMarker><Contents><Key>a%2Fb+c</Key>"
           "<LastModified>2015-07-01T02:11:19.775Z</LastModified><Size>3</Size></Contents></ListBucketResult>";
  };
  const auto encoded = obs_xml::parse_list(page("<EncodingType>url</EncodingType>"));
  EXPECT_TRUE(encoded.url_encoded);
  EXPECT_TRUE(encoded.result.is_truncated);
  const auto plain = obs_xml::parse_list(page(""));
  EXPECT_FALSE(plain.url_encoded);
  // Without the element the percent sign and the plus belong to the name; decoding them would name
  // another object.
  EXPECT_EQ(plain.result.entries.at(0).key, "a%2Fb+c");
  // Another root element must throw, or an error document would pass for an empty bucket.
  EXPECT_THROW(obs_xml::parse_list("<Error/>"), std::runtime_error);
}

TEST(ObsService, HeadGivesClassLowerCaseEtagTimeAndMetadataWithoutServiceBookkeeping) {
  Fixture f;
  // Pairs of reported and expected class. Matching is case-sensitive and what is not recognised
  // becomes STANDARD, hence "warm" does not map like "WARM".
  const std::vector<std::pair<std::string, std::string>> classes = {
      {"WARM", "STANDARD_IA"}, {"COLD", "GLACIER"}, {"DEEP_ARCHIVE", "GLACIER"}, {"", "STANDARD"},
      {"STANDARD", "STANDARD"}, {"warm", "STANDARD"}};
  for (const auto& [reported, mapped] : classes) f.server.objects["class-" + reported].storage_class = reported;
  auto& o = f.server.objects["meta"];
  o.body = "hello";
  o.content_type = "text/plain";
  // Mixes user metadata, a standard header and service headers. The expected map below has
  // lower-case names without their x-obs- or x-obs-meta- prefix and percent-decoded values, so
  // "a%2Fb" arrives as "a/b".
  o.headers = {{"x-obs-meta-color", "red"}, {"Cache-Control", "no-cache"}, {"x-obs-object-type", "Appendable"},
               {"x-obs-meta-path", "a%2Fb"}, {"X-Obs-Meta-Taste", "cr%C3%A8me"}, {"x-obs-version-id", "v1"}};
  auto& obs = f.connected();
  for (const auto& [reported, mapped] : classes)
    EXPECT_EQ(obs._get_obj_metadata("class-" + reported).storage_class, mapped) << reported;
  const auto m = obs._get_obj_metadata("meta");
  EXPECT_EQ(m.content_length, 5);
  EXPECT_EQ(m.content_type, "text/plain");
  EXPECT_EQ(m.etag, signing::lower(ObsTestServer::etag_of("hello")));
  EXPECT_EQ(m.last_modified, *epoch_from_http_date("Tue, 15 Dec 2026 10:20:30 GMT"));
  // Server, request-id, id-2, version-id, Accept-Ranges and the entity
  // headers stay out; the object's own service headers come in bare.
  EXPECT_EQ(*m.metadata, (StringMap{{"color", "red"},
                                    {"cache-control", "no-cache"},
                                    {"object-type", "Appendable"},
                                    {"path", "a/b"},
                                    {"taste", "cr\xC3\xA8me"}}));
}

// Names and values are checked after percent-decoding: "na%20me" becomes "na me", which no header
// name may be, and a decoded CR LF in a value would start a header line of its own. Asking again
// cannot change that, so each key sees one request instead of the three an error answer gets.
TEST(ObsService, MetadataThatCannotTravelAsAHeaderFailsTheObjectOnce) {
  Fixture f;
  f.server.objects["blank-name"].headers = {{"x-obs-meta-na%20me", "a%2Fb"}};
  f.server.objects["newline-name"].headers = {{"x-obs-meta-a%0Ab", "v"}};
  f.server.objects["utf8-name"].headers = {{"x-obs-meta-caf%C3%A9", "v"}};
  f.server.objects["newline-value"].headers = {{"x-obs-meta-note", "line%0D%0AX-Injected: 1"}};
  f.connected();
  for (const auto& [key, words] : std::vector<std::pair<std::string, std::string>>{
           {"blank-name", "\"na me\" of OBS object blank-name is no valid HTTP header name"},
           {"newline-name", "\"a%0Ab\" of OBS object newline-name is no valid HTTP header name"},
           {"utf8-name", "\"caf%C3%A9\" of OBS object utf8-name is no valid HTTP header name"},
           {"newline-value", "\"note\" of OBS object newline-value holds a control character"}}) {
    const auto r = f.service.get_obj_metadata(key);
    EXPECT_EQ(r.state, -1) << key;
    EXPECT_NE(r.errmsg_text().find(words), std::string::npos) << r.to_string();
    EXPECT_EQ(f.requests_for(key), 1) << key;
  }
}

// The fields of a failed result, with its payload.
struct Failed {
  // Copies only the part of the result that does not depend on T.
  ResultFields fields;
  Value msg;
};

// A result that unexpectedly succeeded gets the placeholder "a value", so the comparison fails
// with a readable message instead of std::get throwing.
template <class T>
Failed failed(const OperationResult<T>& r) {
  return {r, std::holds_alternative<Value>(r.msg) ? std::get<Value>(r.msg) : Value("a value")};
}

struct ErrorCase {
  std::string name;
  ObsTestServer::Fault fault;
  // Wraps one operation, so that calls returning different types run through the same loop.
  std::function<Failed(OBS_Service&)> call;
  std::string text;  // the failure's one message
  // The fourth colon-separated field of text, so a message with a colon is cut there:
  // "OBS_ERROR:409:Conflict:state: frozen" gives "state".
  std::string errmsg;
};

TEST(ObsService, ErrorAnswersBecomeTheObsErrorTextAndAreAskedThreeTimes) {
  using Fault = ObsTestServer::Fault;
  const auto head = [](OBS_Service& s) { return failed(s.get_obj_metadata("k")); };
  const auto get = [](OBS_Service& s) { return failed(s.download("k", 1)); };
  const auto acl = [](OBS_Service& s) { return failed(s.get_object_acl("k")); };
  // A HEAD answer has no body, so its text is built from the HTTP reason phrase and the message
  // header. The other calls take code and message from the XML body, write None for whichever is
  // absent, and leave the header alone, as "ignored" shows.
  const std::vector<ErrorCase> cases = {
      {"head with header", Fault{404, "NoSuchKey", "", true, "No such key", "HEAD"}, head,
       "OBS_ERROR:404:Not Found:No such key", "No such key"},
      {"head without header", Fault{403, "AccessDenied", "", true, "", "HEAD"}, head, "OBS_ERROR:403:Forbidden:", ""},
      {"get with body", Fault{403, "AccessDenied", "Access Denied", true, "", "GET"}, get,
       "OBS_ERROR:403:AccessDenied:Access Denied", "Access Denied"},
      {"get without body", Fault{403, "", "", false, "ignored", "GET"}, get, "OBS_ERROR:403:None:None", "None"},
      {"get colon message", Fault{409, "Conflict", "state: frozen", true, "", "GET"}, get,
       "OBS_ERROR:409:Conflict:state: frozen", "state"},
      {"acl without code", Fault{400, "", "bad acl", true, "", "acl"}, acl, "OBS_ERROR:400:None:bad acl", "bad acl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.objects["k"].body = "v";
    f.server.faults["k"] = c.fault;
    const auto [r, msg] = c.call(f.connected());
    EXPECT_EQ(r.state, c.fault.status == 404 ? -2 : -1);
    EXPECT_EQ(msg, Value::tuple({Value(c.text)}));
    EXPECT_EQ(r.type, "OBS");
    EXPECT_EQ(r.error_status, Value(std::to_string(c.fault.status)));
    EXPECT_EQ(r.errmsg, Value(c.errmsg));
    EXPECT_EQ(f.requests_for("k"), 3);
  }

  Fixture f;
  // The server knows only the seeded bucket. f.service sends nothing here, so the server-wide
  // count of 3 belongs to this one call.
  OBS_Service missing(ObsTestServer::ACCESS_KEY, ObsTestServer::SECRET_KEY, "no-bucket", f.server.endpoint());
  const auto bucket = missing._create_client().is_bucket_exist();
  EXPECT_EQ(bucket.state, -2);
  EXPECT_EQ(failed(bucket).msg, Value::tuple({Value("OBS_ERROR:404:None:None")}));
  EXPECT_EQ(f.server.requests.load(), 3);
}

TEST(ObsService, OverloadIsWaitedOutByTheClientThenReportedAsAnObsError) {
  Fixture f;
  f.server.objects["k"].body = "v";
  auto& obs = f.connected();
  // The server counts this down with each 503 it gives, so the third request succeeds within a
  // single download.
  f.server.failures_503 = 2;
  EXPECT_EQ(obs.download("k", 1).state, 0);
  EXPECT_EQ(f.server.failures_503.load(), 0);

  // More failures than the client will ever use up; what is missing from 1000 afterwards is the
  // number of requests sent.
  f.server.failures_503 = 1000;
  const auto r = obs.get_obj_metadata("k");
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(failed(r).msg, Value::tuple({Value("OBS_ERROR:503:Service Unavailable:Please reduce your request rate.")}));
  EXPECT_EQ(1000 - f.server.failures_503.load(), 1 + retry::CLIENT_RETRIES_WHEN_OVERLOADED)
      << "the backend operation starts no fresh round of the client's retries";
}

TEST(ObsService, ReadsWholeAndRangedBodiesCheckedByLengthAndPinnedByEtag) {
  Fixture f;
  // 1004 bytes in all, so the inclusive range 1000-1003 and the suffix range of the last 4 bytes
  // both read "tail".
  f.server.objects["k y"].body = std::string(1000, 'x') + "tail";
  auto& obs = f.connected();
  EXPECT_EQ(obs._download("k y", 1004, std::nullopt, std::nullopt).size(), 1004u);
  EXPECT_EQ(obs._download("k y", 4, ByteRange{1000, 1003}, std::nullopt), "tail");
  EXPECT_EQ(obs._download("k y", 4, ByteRange{std::nullopt, 4}, std::nullopt), "tail");
  // Pinned with the entity tag as the head got it: the server compares it strictly.
  const std::string etag = obs._get_obj_metadata("k y").entity_tag.value_or("");
  EXPECT_EQ(obs._download("k y", 4, ByteRange{1000, 1003}, etag), "tail");

  // Asks for 5 bytes where 1004 or 4 arrive. The mismatch is retried like other failures, and each
  // of the three tries prints the length it really got.
  for (const auto& range : {std::optional<ByteRange>(), std::optional<ByteRange>(ByteRange{1000, 1003})}) {
    testing::internal::CaptureStdout();
    const auto r = obs.download("k y", 5, range);
    const std::string line = "error download ,content_length =  " + std::string(range ? "4" : "1004") + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line + line);
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.errmsg, Value("DownloadContentsMismatch"));
  }

  // A tag that no longer matches must end in 412, so that ranges of one object are never put
  // together from two versions of it.
  const auto replaced = obs.download("k y", 4, ByteRange{1000, 1003}, std::string("\"0000\""));
  EXPECT_EQ(replaced.state, -1);
  EXPECT_EQ(replaced.error_status, Value("412"));
}

TEST(ObsService, AclFollowsTheEveryoneGrantsWhateverTheirOrderAndTagsAreNeverAsked) {
  // Only grants to Everyone count: FULL_CONTROL gives public-read-write even when a READ follows
  // it, READ gives public-read, and WRITE alone stays private, as does READ for a named user.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {{{ObsTestServer::OWNER_ID, "FULL_CONTROL"}, {"Everyone", "READ"}}, "public-read"},
      {{{"Everyone", "READ"}, {ObsTestServer::OWNER_ID, "FULL_CONTROL"}}, "public-read"},
      {{{ObsTestServer::OWNER_ID, "FULL_CONTROL"}, {"Everyone", "FULL_CONTROL"}, {"Everyone", "READ"}},
       "public-read-write"},
      {{{ObsTestServer::OWNER_ID, "FULL_CONTROL"}, {"Everyone", "WRITE"}}, "private"},
      {{{ObsTestServer::OWNER_ID, "FULL_CONTROL"}, {"other-user", "READ"}}, "private"},
      {{}, "private"},
  };
  Fixture f;
  for (size_t i = 0; i < cases.size(); ++i) f.server.objects["acl" + std::to_string(i)].grants = cases[i].first;
  auto& obs = f.connected();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(obs._get_object_acl("acl" + std::to_string(i)), cases[i].second) << i;

  // An unchanged count proves that the empty tag set was answered without a request.
  const int before = f.server.requests.load();
  const auto tags = obs.get_object_tagging("acl0");
  EXPECT_EQ(tags.state, 0);
  EXPECT_TRUE(tags.value().empty());
  EXPECT_EQ(f.server.requests.load(), before);
}

TEST(ObsService, BadSignatureIsAnObsErrorAndNoAnswerAnOrdinaryFailure) {
  Fixture wrong_key("not-the-secret");
  const auto denied = wrong_key.connected().list_objects("", 10, "");
  EXPECT_EQ(denied.state, -1);
  EXPECT_EQ(denied.error_code, "SignatureDoesNotMatch");
  EXPECT_EQ(denied.error_status, Value("403"));

  OBS_Service nobody("ak", "sk", BUCKET, "http://127.0.0.1:" + std::to_string(closed_port()));
  nobody.settings.sleep = [](double) {};
  const auto unreachable = nobody._create_client().is_bucket_empty();
  EXPECT_EQ(unreachable.state, -1);
  // No answer arrived to take an OBS error from, so the type is UNKNOWN rather than OBS.
  EXPECT_EQ(unreachable.type, "UNKNOWN");
  EXPECT_NE(unreachable.errmsg_text().find("Could not connect to the endpoint URL"), std::string::npos)
      << unreachable.to_string();

  OBS_Service not_created("ak", "sk", BUCKET, "http://127.0.0.1:1");
  EXPECT_EQ(not_created.is_bucket_exist().state, -1);
}

// A domain endpoint carries the bucket in the host name, unless its name
// holds a "." (the service's wildcard certificate covers one label only):
// such a bucket goes in the path.
TEST(ObsService, DottedBucketsGoInThePathOnDomainEndpoints) {
  const std::string dotted = "dotted.bucket.name";
  ObsTestServer server(dotted);
  server.objects["k"].body = "body";
  OBS_Service obs(ObsTestServer::ACCESS_KEY, ObsTestServer::SECRET_KEY, dotted, server.domain_endpoint());
  obs._create_client();
  EXPECT_EQ(obs._list_objects(std::string(""), 10, "").keys, std::vector<std::string>{"k"});
  EXPECT_EQ(obs._download("k", 4, std::nullopt, std::nullopt), "body");
  EXPECT_EQ(server.virtual_host_requests.load(), 0);
  // One request for the listing and one for the download: neither needed a second try with another
  // addressing style.
  EXPECT_EQ(server.requests.load(), 2);
}

TEST(ObsService, EndpointsWithoutSchemeAreHttpsAndTheFactoryServesObs) {
  EXPECT_EQ(ObsClient::endpoint_url("obs.cn-north-4.myhuaweicloud.com"), "https://obs.cn-north-4.myhuaweicloud.com");
  EXPECT_EQ(ObsClient::endpoint_url("http://10.0.0.1:8080"), "http://10.0.0.1:8080");
  // Addresses and localhost cannot take a bucket as a subdomain, so it goes in the path for them.
  EXPECT_TRUE(http::takes_path_style("10.0.0.1"));
  EXPECT_TRUE(http::takes_path_style("localhost"));
  EXPECT_FALSE(http::takes_path_style("obs.cn-north-4.myhuaweicloud.com"));
  EXPECT_TRUE(is_available_source_type("OBS"));
  EXPECT_NE(dynamic_cast<OBS_Service*>(make_source_backend("OBS", "a", "s", "b", "obs.example.com").get()), nullptr);
}

}  // namespace
