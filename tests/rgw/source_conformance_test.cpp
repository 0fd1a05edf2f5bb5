// What every source backend must do, written once and run against each
// source service's own server: S3 and UVS on the local RADOS Gateway. A new
// source adds one row to kSources with its server (its loopback fake when no
// local server speaks its protocol).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "backend/cos/cos_service.h"
#include "backend/obs/obs_service.h"
#include "backend/oss/oss_service.h"
#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "backend/s3/uvs_service.h"
#include "backend/source_backend.h"
#include "common/utils.h"
#include "support/cos_server.h"
#include "support/fault_proxy/fault_proxy.h"
#include "support/gzip_page.h"
#include "support/ipv6_relay.h"
#include "support/obs_server.h"
#include "support/oss_server.h"
#include "support/rgw_env.h"
#include "support/test_bucket_name.h"

namespace {

// A server that the source under test reads from, and a way to fill it.
class SourceServer {
 public:
  virtual ~SourceServer() = default;
  virtual std::string endpoint() const = 0;
  virtual std::string access_key() const = 0;
  virtual std::string secret_key() const = 0;
  virtual void create_bucket(const std::string& bucket) = 0;
  // Stores an object with `tags` and the canned `acl` ("" for the default).
  virtual void put(const std::string& bucket, const std::string& key, const std::string& body, const TagMap& tags,
                   const std::string& acl) = 0;
  // An endpoint in front of the same data that answers a share of requests
  // with 503 SlowDown, a body cut short or (where it can) a reset
  // connection; "" when the server has none.
  virtual std::string flaky_endpoint() = 0;

  // Answers the server can be asked for; each returns false when it cannot.
  // Stores an object with user metadata, the names as given.
  virtual bool put_with_metadata(const std::string& bucket, const std::string& key, const std::string& body,
                                 const StringMap& metadata) = 0;
  // Stores an object with the standard headers that `headers` holds, each
  // under the service's own name for it (one the service keeps no such
  // header for is left out).
  virtual void put_with_standard_headers(const std::string& bucket, const std::string& key,
                                         const std::string& body, const StandardHeaders& headers) = 0;
  // Heads of `key` carry no Content-Length.
  virtual bool withhold_length(const std::string&) { return false; }
  // The next `count` requests get no answer: the connection just closes.
  virtual bool drop_next(int) { return false; }
  // Listings asked for URL-encoded keys encode them without saying so.
  virtual bool encode_listings_silently() { return false; }
  // Truncated listing pages name no NextMarker.
  virtual bool withhold_next_markers() { return false; }
  // A host name taking virtual-host requests; "" when the server has none.
  virtual std::string domain_endpoint() { return ""; }
  // The requests the server got, and those of them that named the bucket in
  // the host name; nullopt when it does not count them.
  virtual std::optional<std::pair<int, int>> requests_and_virtual_host_ones() const { return std::nullopt; }
};

using MakeSource = std::function<std::shared_ptr<SourceBackend>(const std::string& access_key,
                                                                const std::string& secret_key,
                                                                const std::string& bucket,
                                                                const std::string& endpoint)>;

struct SourceUnderTest {
  std::string name;
  // nullptr when the server is not available here.
  std::function<std::unique_ptr<SourceServer>()> server;
  MakeSource make;
  std::string family;         // `type` of its failures
  Value denied_status;        // `error_status` of a refused signature
  bool reads_object_tags;     // false: tags read as an empty map
  bool reads_object_acl;      // false: the bucket's ACL stands for every object's
  // false: a whole read is checked by the service's CRC, not by the listed size
  bool whole_read_checked_by_length = true;
  // false: the service lower-cases user metadata names
  bool keeps_metadata_name_case = false;
  // The code a refused HEAD reports, where the service names one in headers.
  std::string denied_head_code = "";
  // false: the service keeps no website redirect location with an object
  bool keeps_redirect_location = true;
};

// Test names and failure messages show the source by its name.
void PrintTo(const SourceUnderTest& source, std::ostream* os) { *os << source.name; }

template <class Service>
MakeSource maker() {
  return [](const std::string& ak, const std::string& sk, const std::string& bucket, const std::string& endpoint) {
    return std::make_shared<Service>(ak, sk, bucket, endpoint);
  };
}

// The local RADOS Gateway, filled through the destination writer and read
// through its plain front; its 503s and cut bodies come from a fault proxy.
class RgwServer : public SourceServer {
 public:
  explicit RgwServer(RgwEnv env) : env_(std::move(env)) {}

  std::string endpoint() const override { return env_.src_url; }
  std::string access_key() const override { return env_.access_key; }
  std::string secret_key() const override { return env_.secret_key; }

  void create_bucket(const std::string& bucket) override {
    ASSERT_TRUE(aws_cli(env_, env_.rgw_url, "s3api create-bucket --bucket " + bucket)) << "create-bucket " << bucket;
  }

  void put(const std::string& bucket, const std::string& key, const std::string& body, const TagMap& tags,
           const std::string& acl) override {
    NUV_Service writer(env_.access_key, env_.secret_key, bucket, env_.rgw_url);
    writer._create_client();
    WriteArgs args;
    args.tagging = tags;
    if (!acl.empty()) args.acl = acl;
    args.content_md5 = content_md5(body);
    const auto r = writer.upload(key, body, args);
    ASSERT_EQ(r.state, 0) << key << " " << r.to_string();
  }

  std::string flaky_endpoint() override {
    const std::string url = env_.src_url;
    FaultProxy::Options o;
    o.upstream_port = std::stoi(url.substr(url.rfind(':') + 1));
    o.seed = 7;
    o.rates.slowdown = 0.2;
    o.rates.truncate = 0.2;
    o.rates.reset = 0.15;
    proxy_ = std::make_unique<FaultProxy>(o);
    std::string error;
    if (!proxy_->start(error)) return "";
    return "http://127.0.0.1:" + std::to_string(proxy_->port());
  }

  bool put_with_metadata(const std::string& bucket, const std::string& key, const std::string& body,
                         const StringMap& metadata) override {
    NUV_Service writer(env_.access_key, env_.secret_key, bucket, env_.rgw_url);
    writer._create_client();
    WriteArgs args;
    args.metadata = metadata;
    args.content_md5 = content_md5(body);
    return writer.upload(key, body, args).state == 0;
  }

  // Written by awscli, so that what the source reads is what an
  // independent client stored.
  void put_with_standard_headers(const std::string& bucket, const std::string& key, const std::string& body,
                                 const StandardHeaders& headers) override {
    const auto file = std::filesystem::temp_directory_path() / ("sc-headers-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << body;
    std::string command = "s3api put-object --bucket " + bucket + " --key " + shell_quoted(key) + " --body " +
                          file.string();
    const auto option = [&](const char* name, const std::optional<std::string>& value) {
      if (value) command += std::string(" --") + name + " " + shell_quoted(*value);
    };
    option("content-encoding", headers.content_encoding);
    option("cache-control", headers.cache_control);
    option("content-disposition", headers.content_disposition);
    option("content-language", headers.content_language);
    option("expires", headers.expires);
    option("website-redirect-location", headers.website_redirect_location);
    const bool stored = aws_cli(env_, env_.rgw_url, command).has_value();
    std::filesystem::remove(file);
    ASSERT_TRUE(stored) << command;
  }

  const FaultProxy* proxy() const { return proxy_.get(); }

 private:
  RgwEnv env_;
  std::unique_ptr<FaultProxy> proxy_;
};

std::unique_ptr<SourceServer> rgw_server() {
  const auto env = RgwEnv::load();
  if (!env) return nullptr;
  return std::make_unique<RgwServer>(*env);
}

// How each loopback service stores an object's tags: OSS as a list, COS
// as a tag set that an untagged object does not have at all.
void set_tags(OssTestServer::Object& object, const TagMap& tags) { object.tags.assign(tags.begin(), tags.end()); }
void set_tags(CosTestServer::Object& object, const TagMap& tags) {
  if (!tags.empty()) object.tags.emplace(tags.begin(), tags.end());
}
void set_tags(ObsTestServer::Object&, const TagMap&) {}  // OBS tags are never read

// How each keeps a canned ACL: OSS and COS by name, OBS as grants.
template <class Object>
void set_acl(Object& object, const std::string& acl) {
  if (!acl.empty()) object.acl = acl;
}
void set_acl(ObsTestServer::Object& object, const std::string& acl) { object.grants = ObsTestServer::grants_of(acl); }

// And user metadata: OSS and COS by name after their prefix, OBS as headers.
template <class Object>
void set_metadata(Object& object, const StringMap& metadata) {
  object.meta.insert(metadata.begin(), metadata.end());
}
void set_metadata(ObsTestServer::Object& object, const StringMap& metadata) {
  for (const auto& [name, value] : metadata) object.headers.emplace_back("x-obs-meta-" + name, value);
}

template <class Service>
concept EncodesSilently = requires(Service s) { s.omit_encoding_type = true; };
template <class Service>
concept WithholdsNextMarkers = requires(Service s) { s.drop_next_marker = true; };

// A loopback service (OssTestServer, CosTestServer, ObsTestServer), one per test, holding
// the test's bucket; its faults are its own.
template <class Service>
class LoopbackServer : public SourceServer {
 public:
  std::string endpoint() const override { return server_->endpoint(); }
  std::string access_key() const override { return Service::ACCESS_KEY; }
  std::string secret_key() const override { return Service::SECRET_KEY; }
  void create_bucket(const std::string& bucket) override { server_ = std::make_unique<Service>(bucket); }

  void put(const std::string&, const std::string& key, const std::string& body, const TagMap& tags,
           const std::string& acl) override {
    typename Service::Object object;
    object.body = body;
    object.last_modified = signing::http_date(std::time(nullptr));
    set_tags(object, tags);
    set_acl(object, acl);
    const std::lock_guard<std::mutex> lock(server_->mutex);
    server_->objects[key] = std::move(object);
  }

  std::string flaky_endpoint() override {
    server_->flaky = true;
    return server_->endpoint();
  }
  std::string domain_endpoint() override { return server_->domain_endpoint(); }
  std::optional<std::pair<int, int>> requests_and_virtual_host_ones() const override {
    return std::pair(server_->requests.load(), server_->virtual_host_requests.load());
  }

  bool put_with_metadata(const std::string&, const std::string& key, const std::string& body,
                         const StringMap& metadata) override {
    typename Service::Object object;
    object.body = body;
    object.last_modified = signing::http_date(std::time(nullptr));
    set_metadata(object, metadata);
    const std::lock_guard<std::mutex> lock(server_->mutex);
    server_->objects[key] = std::move(object);
    return true;
  }
  void put_with_standard_headers(const std::string&, const std::string& key, const std::string& body,
                                 const StandardHeaders& headers) override {
    typename Service::Object object;
    object.body = body;
    object.last_modified = signing::http_date(std::time(nullptr));
    const auto add = [&](std::string name, const std::optional<std::string>& value) {
      if (value && !name.empty()) object.headers.emplace_back(std::move(name), *value);
    };
    add("Content-Encoding", headers.content_encoding);
    add("Cache-Control", headers.cache_control);
    add("Content-Disposition", headers.content_disposition);
    add("Content-Language", headers.content_language);
    add("Expires", headers.expires);
    add(Service::WEBSITE_REDIRECT_HEADER, headers.website_redirect_location);
    const std::lock_guard<std::mutex> lock(server_->mutex);
    server_->objects[key] = std::move(object);
  }
  bool withhold_length(const std::string& key) override {
    const std::lock_guard<std::mutex> lock(server_->mutex);
    server_->objects.at(key).send_length = false;
    return true;
  }
  bool drop_next(int count) override {
    server_->dropped = count;
    return true;
  }
  bool encode_listings_silently() override {
    if constexpr (EncodesSilently<Service>) {
      server_->omit_encoding_type = true;
      return true;
    }
    return false;
  }
  bool withhold_next_markers() override {
    if constexpr (WithholdsNextMarkers<Service>) {
      server_->drop_next_marker = true;
      return true;
    }
    return false;
  }

 private:
  std::unique_ptr<Service> server_;
};

template <class Service>
std::unique_ptr<SourceServer> loopback_server() {
  return std::make_unique<LoopbackServer<Service>>();
}


const std::vector<SourceUnderTest> kSources = {
    {.name = "S3", .server = rgw_server, .make = maker<S3_Service>(), .family = "NUV", .denied_status = Value(403),
     .reads_object_tags = true, .reads_object_acl = true},
    // A UVS error answer keeps its status in `msg` only.
    {.name = "UVS", .server = rgw_server, .make = maker<UVS_Service>(), .family = "UVS", .denied_status = Value(""),
     .reads_object_tags = false, .reads_object_acl = false},
    {.name = "OSS", .server = loopback_server<OssTestServer>, .make = maker<OSS_Service>(), .family = "OSS",
     .denied_status = Value(403), .reads_object_tags = true, .reads_object_acl = true,
     .whole_read_checked_by_length = false, .keeps_metadata_name_case = true,
     .denied_head_code = "SignatureDoesNotMatch", .keeps_redirect_location = false},
    {.name = "COS", .server = loopback_server<CosTestServer>, .make = maker<COS_Service>(), .family = "COS",
     .denied_status = Value(403), .reads_object_tags = true, .reads_object_acl = true,
     .keeps_metadata_name_case = true},
    // OBS reads no tags, and reports its status as a text.
    {.name = "OBS", .server = loopback_server<ObsTestServer>, .make = maker<OBS_Service>(), .family = "OBS",
     .denied_status = Value("403"), .reads_object_tags = false, .reads_object_acl = true},
};

// Keys that listing, markers and request signing get wrong first.
const std::vector<std::string> kOddKeys = {
    "plain", "with space", "plus+sign", "percent%25and%", "amp&er=sand;", "ключ/日本語.txt", "dir/", "a b/c+d%e",
    "tilde~quote'", "question?hash#",
};

class SourceConformance : public ::testing::TestWithParam<SourceUnderTest> {
 protected:
  void SetUp() override {
    server = GetParam().server();
    if (!server) GTEST_SKIP() << "no server for " << GetParam().name << " here (the ctest fixture boots RGW)";
    bucket = test_bucket_name("sc-" + GetParam().name + "-");
    server->create_bucket(bucket);
    source = connected(server->secret_key(), server->endpoint());
  }

  std::shared_ptr<SourceBackend> connected(const std::string& secret, const std::string& endpoint) const {
    auto backend = GetParam().make(server->access_key(), secret, bucket, endpoint);
    backend->_create_client();
    return backend;
  }

  void put(const std::string& key, const std::string& body, const TagMap& tags = {}, const std::string& acl = "") {
    server->put(bucket, key, body, tags, acl);
  }

  // Every key of the bucket under `prefix`, page by page from `marker`.
  std::vector<std::string> list_all(SourceBackend& backend, std::string marker, int page_size,
                                    const std::string& prefix = "") {
    std::vector<std::string> keys;
    for (int page = 0; page < 100; ++page) {
      const auto r = backend.list_objects(marker, page_size, prefix);
      EXPECT_EQ(r.state, 0) << r.to_string();
      if (!r.ok()) break;
      EXPECT_LE(r.value().keys.size(), static_cast<size_t>(page_size));
      for (const auto& key : r.value().keys) EXPECT_EQ(r.value().last_modified.count(key), 1u) << key;
      keys.insert(keys.end(), r.value().keys.begin(), r.value().keys.end());
      if (!r.value().is_truncated) break;
      EXPECT_TRUE(r.value().next_key_marker.has_value());
      marker = r.value().next_key_marker.value_or("");
    }
    return keys;
  }

  std::unique_ptr<SourceServer> server;
  std::string bucket;
  std::shared_ptr<SourceBackend> source;
};

TEST_P(SourceConformance, ListsOddKeysPageByPageInCodePointOrder) {
  for (const auto& key : kOddKeys) put(key, "body of " + key);
  auto sorted = kOddKeys;
  std::sort(sorted.begin(), sorted.end());  // byte order of UTF-8 is code-point order
  EXPECT_EQ(list_all(*source, "", 3), sorted);

  // A marker is exclusive, whatever characters it holds.
  const auto from = std::find(sorted.begin(), sorted.end(), "percent%25and%");
  EXPECT_EQ(list_all(*source, "percent%25and%", 2), std::vector<std::string>(from + 1, sorted.end()));
  EXPECT_EQ(list_all(*source, "", 2, "a b/"), std::vector<std::string>{"a b/c+d%e"});

  const auto eva = source->list_objects_for_eva("", 1000, "");
  ASSERT_EQ(eva.state, 0) << eva.to_string();
  EXPECT_EQ(eva.value().keys, sorted);
  for (const auto& key : kOddKeys)
    EXPECT_EQ(eva.value().sizes.at(key), static_cast<int64_t>(("body of " + key).size())) << key;
}

TEST_P(SourceConformance, ProbesTellAnEmptyBucketAndAMissingOne) {
  EXPECT_EQ(source->is_bucket_exist().state, 0);
  const auto empty = source->is_bucket_empty();
  ASSERT_EQ(empty.state, 0) << empty.to_string();
  EXPECT_TRUE(empty.value());
  const auto page = source->list_objects("", 10, "");
  ASSERT_EQ(page.state, 0) << page.to_string();
  EXPECT_TRUE(page.value().keys.empty());
  EXPECT_FALSE(page.value().is_truncated);

  put("one", "1");
  EXPECT_FALSE(source->is_bucket_empty().value());

  auto missing = GetParam().make(server->access_key(), server->secret_key(), bucket + "-none", server->endpoint());
  missing->_create_client();
  EXPECT_NE(missing->is_bucket_exist().state, 0);
}

TEST_P(SourceConformance, HeadsAPresentKeyAndReportsAMissingOneAsNotFound) {
  put("with space+plus", "twelve bytes", {}, "");
  const auto head = source->get_obj_metadata("with space+plus");
  ASSERT_EQ(head.state, 0) << head.to_string();
  const ObjectMetadata& m = head.value();
  EXPECT_EQ(m.content_length, 12);
  ASSERT_TRUE(m.etag.has_value());
  EXPECT_EQ(m.etag->size(), 32u) << *m.etag;
  EXPECT_EQ(m.etag->find('"'), std::string::npos);
  // Within a day of now: the epoch rule shifts by the host's distance from UTC+8.
  EXPECT_LT(std::fabs(m.last_modified - static_cast<double>(std::time(nullptr))), 86400.0);

  const auto missing = source->get_obj_metadata("no such key");
  EXPECT_EQ(missing.state, -2) << missing.to_string();
  EXPECT_EQ(missing.type, GetParam().family);
}

TEST_P(SourceConformance, DownloadsWholeAndRangedBodiesAndRefusesAShortOne) {
  const std::string body = "0123456789abcdefghij";
  put("ключ & range", body);
  const auto whole = source->download("ключ & range", 20);
  ASSERT_EQ(whole.state, 0) << whole.to_string();
  EXPECT_EQ(whole.value(), body);

  struct Case {
    ByteRange range;
    int64_t expected;
    std::string bytes;
  };
  for (const auto& c : {Case{{3, 7}, 5, "34567"}, Case{{15, std::nullopt}, 5, "fghij"},
                        Case{{std::nullopt, 4}, 4, "ghij"}, Case{{19, 19}, 1, "j"}}) {
    const auto part = source->download("ключ & range", c.expected, c.range);
    ASSERT_EQ(part.state, 0) << part.to_string();
    EXPECT_EQ(part.value(), c.bytes);
  }

  // The service announces fewer bytes than the listing promised.
  if (GetParam().whole_read_checked_by_length) {
    const auto short_body = source->download("ключ & range", 21);
    EXPECT_EQ(short_body.state, -1);
    EXPECT_EQ(short_body.errmsg, Value("DownloadContentsMismatch"));
  }
  const auto short_part = source->download("ключ & range", 6, ByteRange{3, 7});
  EXPECT_EQ(short_part.errmsg, Value("DownloadContentsMismatch"));
}

// Reads of parts are pinned with the entity tag exactly as the service sent
// it: each server compares If-Match strictly, and OSS and OBS send their
// tags in upper case while the head reports them lower-cased.
TEST_P(SourceConformance, PinsRangedReadsWithTheEntityTagAsSent) {
  const std::string body = "0123456789abcdefghij";
  put("pinned", body);
  const auto head = source->get_obj_metadata("pinned");
  ASSERT_EQ(head.state, 0) << head.to_string();
  ASSERT_TRUE(head.value().entity_tag.has_value());
  const ReadPin pin(*head.value().entity_tag, static_cast<int64_t>(body.size()));
  const auto part = source->download("pinned", 5, ByteRange{3, 7}, pin);
  ASSERT_EQ(part.state, 0) << part.to_string();
  EXPECT_EQ(part.value(), "34567");
  const auto stale = source->download("pinned", 5, ByteRange{3, 7}, ReadPin(std::string("\"0123456789abcdef0123456789abcdef\"")));
  EXPECT_EQ(stale.state, -1) << stale.to_string();
}

// A sink that keeps what the read that reached it last delivered.
class KeepLastRead : public http::BodyTap {
 public:
  void begin() override {
    bytes.clear();
    ++reads;
  }
  bool feed(std::string_view piece) override {
    bytes += piece;
    return true;
  }
  bool takes_body() const override { return true; }
  std::string bytes;
  int reads = 0;
};

// A source that streams reads hands a range to a sink as it arrives: the
// bytes a ranged download gives, through cut and throttled answers too, and
// a version it is not pinned to is refused.
TEST_P(SourceConformance, StreamsTheBytesOfARangeToASink) {
  if (!source->streams_download()) GTEST_SKIP() << GetParam().name << " reads parts one by one";
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  put("streamed", body);
  const auto head = source->get_obj_metadata("streamed");
  ASSERT_EQ(head.state, 0) << head.to_string();
  const auto last = static_cast<int64_t>(body.size()) - 1;
  const std::string flaky_url = server->flaky_endpoint();
  for (const auto& endpoint : {server->endpoint(), flaky_url}) {
    if (endpoint.empty()) continue;
    const auto reader = connected(server->secret_key(), endpoint);
    for (const int64_t first : {int64_t{0}, int64_t{12345}}) {
      KeepLastRead sink;
      const auto read = reader->stream_download("streamed", ByteRange{first, last}, std::nullopt, sink);
      ASSERT_EQ(read.state, 0) << read.to_string();
      EXPECT_TRUE(sink.bytes == body.substr(static_cast<size_t>(first))) << endpoint << " from " << first;
    }
  }
  KeepLastRead sink;
  const auto stale = source->stream_download("streamed", ByteRange{0, last}, std::string("\"0123456789abcdef0123456789abcdef\""), sink);
  EXPECT_EQ(stale.state, -1) << stale.to_string();
  EXPECT_TRUE(sink.bytes.empty());
  KeepLastRead pinned;
  const auto current = source->stream_download("streamed", ByteRange{0, last}, "\"" + head.value().etag.value_or("") + "\"", pinned);
  ASSERT_EQ(current.state, 0) << current.to_string();
  EXPECT_TRUE(pinned.bytes == body);
}

TEST_P(SourceConformance, ReadsCannedAclAndTags) {
  const TagMap tags = {{"a", "1"}, {"odd key", "v+&=%/ü"}};
  put("tagged", "x", tags, "public-read");
  put("plain", "y");

  const auto read_tags = source->get_object_tagging("tagged");
  ASSERT_EQ(read_tags.state, 0) << read_tags.to_string();
  EXPECT_EQ(read_tags.value(), GetParam().reads_object_tags ? tags : TagMap{});
  EXPECT_EQ(source->get_object_tagging("plain").value(), TagMap{});

  const auto acl = source->get_object_acl("tagged");
  ASSERT_EQ(acl.state, 0) << acl.to_string();
  EXPECT_EQ(acl.value(), GetParam().reads_object_acl ? "public-read" : "private");
  EXPECT_EQ(source->get_object_acl("plain").value(), "private");
}

TEST_P(SourceConformance, AWrongSecretIsRefusedNotTakenForAMissingObject) {
  put("k", "v");
  const auto denied = connected("not-the-secret", server->endpoint());
  const auto page = denied->list_objects("", 10, "");
  EXPECT_EQ(page.state, -1) << page.to_string();
  EXPECT_EQ(page.type, GetParam().family);
  EXPECT_EQ(page.error_status, GetParam().denied_status);
  const auto head = denied->get_obj_metadata("k");
  EXPECT_EQ(head.state, -1) << head.to_string();
  EXPECT_EQ(denied->download("k", 1).state, -1);
}

TEST_P(SourceConformance, ThrottledAndCutAnswersAreRetriedToTheRightResult) {
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) keys.push_back("flaky/" + std::to_string(i));
  for (const auto& key : keys) put(key, std::string(2000, static_cast<char>('a' + keys.size() % 26)) + key);
  const std::string flaky_url = server->flaky_endpoint();
  if (flaky_url.empty()) GTEST_SKIP() << "no fault injection in front of " << GetParam().name;
  const auto flaky = connected(server->secret_key(), flaky_url);

  EXPECT_EQ(list_all(*flaky, "", 2, "flaky/"), keys);
  for (const auto& key : keys) {
    const std::string body = std::string(2000, static_cast<char>('a' + keys.size() % 26)) + key;
    const auto head = flaky->get_obj_metadata(key);
    ASSERT_EQ(head.state, 0) << head.to_string();
    EXPECT_EQ(head.value().content_length, static_cast<int64_t>(body.size()));
    const auto got = flaky->download(key, static_cast<int64_t>(body.size()));
    ASSERT_EQ(got.state, 0) << got.to_string();
    EXPECT_EQ(got.value(), body);
  }
  if (const auto* rgw = dynamic_cast<RgwServer*>(server.get())) {
    EXPECT_GT(rgw->proxy()->injected(Fault::kSlowDown), 0u) << rgw->proxy()->summary();
    EXPECT_GT(rgw->proxy()->injected(Fault::kTruncate), 0u) << rgw->proxy()->summary();
    EXPECT_GT(rgw->proxy()->injected(Fault::kReset), 0u) << rgw->proxy()->summary();
  }
}

TEST_P(SourceConformance, KeepsUserMetadataNamesAsTheServiceSendsThem) {
  ASSERT_TRUE(server->put_with_metadata(bucket, "meta", "m", {{"Color", "Red"}, {"size", "9"}}));
  const auto head = source->get_obj_metadata("meta");
  ASSERT_EQ(head.state, 0) << head.to_string();
  const std::string name = GetParam().keeps_metadata_name_case ? "Color" : "color";
  EXPECT_EQ(head.value().metadata.value_or(StringMap{}), (StringMap{{name, "Red"}, {"size", "9"}}));
}

// One row per standard header: a value that any decoding, re-encoding or
// reformatting on the way would change.
struct StandardHeaderRow {
  const char* name;
  std::optional<std::string> StandardHeaders::*field;
  std::string value;
};
const std::vector<StandardHeaderRow> kStandardHeaderRows = {
    {"Content-Encoding", &StandardHeaders::content_encoding, "gzip"},
    {"Cache-Control", &StandardHeaders::cache_control, "public, max-age=31536000, immutable"},
    {"Content-Disposition", &StandardHeaders::content_disposition,
     "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%202026.pdf"},
    {"Content-Language", &StandardHeaders::content_language, "de-CH, en"},
    {"Expires", &StandardHeaders::expires, "Thu, 01 Dec 2044 16:00:00 GMT"},
    {"website redirect location", &StandardHeaders::website_redirect_location, "/other%20page.html"},
};

// Both reads a copy takes an object's head from (the head itself, and the
// first-bytes read where the source has one) bring every standard header
// exactly as stored, and none for an object that has none; the body of a
// gzip-encoded object reads as its stored bytes.
TEST_P(SourceConformance, ReadsEachStandardHeaderExactlyAsStored) {
  StandardHeaders stored;
  for (const auto& row : kStandardHeaderRows) stored.*row.field = row.value;
  server->put_with_standard_headers(bucket, "page.html", gzip_page(), stored);
  put("plain", "no headers of its own");

  // The heads read of `key`, each named by how it was read.
  const auto reads_of = [&](const std::string& key) {
    std::vector<std::pair<std::string, ObjectMetadata>> reads;
    const auto head = source->get_obj_metadata(key);
    EXPECT_EQ(head.state, 0) << key << ": " << head.to_string();
    if (head.ok()) reads.emplace_back("head", head.value());
    if (source->reads_head_and_body()) {
      const auto read = source->read_head_and_body(key, 8);
      EXPECT_EQ(read.state, 0) << key << ": " << read.errmsg_text();
      if (read.ok()) reads.emplace_back("first bytes", read.value().meta);
    }
    return reads;
  };
  for (const auto& [how, meta] : reads_of("page.html"))
    for (const auto& row : kStandardHeaderRows) {
      const bool kept = row.field != &StandardHeaders::website_redirect_location || GetParam().keeps_redirect_location;
      EXPECT_EQ(meta.standard_headers.*row.field, kept ? std::optional(row.value) : std::nullopt)
          << how << ": " << row.name;
    }
  for (const auto& [how, meta] : reads_of("plain")) EXPECT_EQ(meta.standard_headers, StandardHeaders{}) << how;
  // Whatever Content-Encoding says, the bytes read are the bytes stored.
  const auto body = source->download("page.html", static_cast<int64_t>(gzip_page().size()));
  ASSERT_EQ(body.state, 0) << body.to_string();
  EXPECT_TRUE(body.value() == gzip_page()) << "the gzip bytes came decoded or changed";
}

// Every form an endpoint can take reaches the bucket, each request signed for
// the path it is sent to: an IP address and localhost path style, a bracketed
// IPv6 address with a port path style, a domain name the service's own way
// (the bucket in the host name).
TEST_P(SourceConformance, AddressesEveryEndpointFormAndSignsThePathItSends) {
  for (const auto& key : kOddKeys) put(key, "body of " + key);
  auto sorted = kOddKeys;
  std::sort(sorted.begin(), sorted.end());
  const std::string ip = server->endpoint();
  const std::string port = ip.substr(ip.rfind(':') + 1);
  Ipv6Relay relay(std::stoi(port));
  std::vector<std::string> endpoints = {ip, "http://localhost:" + port, server->domain_endpoint()};
  if (relay.port() != 0) endpoints.push_back(relay.endpoint());
  for (const auto& endpoint : endpoints) {
    if (endpoint.empty()) continue;
    SCOPED_TRACE(endpoint);
    const auto counted_before = server->requests_and_virtual_host_ones();
    const auto reader = connected(server->secret_key(), endpoint);
    EXPECT_EQ(reader->is_bucket_exist().state, 0);
    EXPECT_EQ(list_all(*reader, "", 4), sorted);
    const auto head = reader->get_obj_metadata("a b/c+d%e");
    ASSERT_EQ(head.state, 0) << head.to_string();
    const std::string expected = "body of ключ/日本語.txt";
    const auto body = reader->download("ключ/日本語.txt", static_cast<int64_t>(expected.size()));
    ASSERT_EQ(body.state, 0) << body.to_string();
    EXPECT_EQ(body.value(), expected);
    // The domain name carries the bucket in every request; no other form does.
    if (const auto counted = server->requests_and_virtual_host_ones()) {
      const int requests = counted->first - counted_before->first;
      const int virtual_host = counted->second - counted_before->second;
      EXPECT_GT(requests, 0);
      EXPECT_EQ(virtual_host, endpoint == server->domain_endpoint() ? requests : 0);
    }
  }
}

// A refused HEAD has no body to explain it; where the service puts the
// error in a header, the failure carries its code.
TEST_P(SourceConformance, ARefusedHeadSaysWhyWhereTheServiceDoes) {
  put("k", "v");
  const auto head = connected("not-the-secret", server->endpoint())->get_obj_metadata("k");
  EXPECT_EQ(head.state, -1) << head.to_string();
  EXPECT_EQ(head.type, GetParam().family);
  if (!GetParam().denied_head_code.empty()) {
    EXPECT_EQ(head.error_code, GetParam().denied_head_code) << head.to_string();
  }
}

// Without a length the size of the object is unknown: the head fails, not
// tried again, saying so, rather than report an empty object.
TEST_P(SourceConformance, AHeadWithoutContentLengthFails) {
  put("no length", "twelve bytes");
  if (!server->withhold_length("no length")) GTEST_SKIP() << GetParam().name << "'s server always sends a length";
  const auto head = source->get_obj_metadata("no length");
  EXPECT_EQ(head.state, -1) << head.to_string();
  EXPECT_NE(head.errmsg.repr().find("Content-Length"), std::string::npos) << head.to_string();
}

TEST_P(SourceConformance, RetriesConnectionsClosedWithoutAnAnswer) {
  put("dropped", "body of dropped");
  if (!server->drop_next(2)) GTEST_SKIP() << "no dropped connections from " << GetParam().name << "'s server";
  EXPECT_EQ(list_all(*source, "", 10), std::vector<std::string>{"dropped"});
  server->drop_next(2);
  const auto head = source->get_obj_metadata("dropped");
  ASSERT_EQ(head.state, 0) << head.to_string();
  server->drop_next(2);
  const auto body = source->download("dropped", 15);
  ASSERT_EQ(body.state, 0) << body.to_string();
  EXPECT_EQ(body.value(), "body of dropped");
}

// The listing asks for URL-encoded keys, so it decodes them even when the
// answer forgets to say it encoded them.
TEST_P(SourceConformance, DecodesListedKeysItAskedToBeEncoded) {
  for (const auto& key : kOddKeys) put(key, "body of " + key);
  if (!server->encode_listings_silently())
    GTEST_SKIP() << GetParam().name << "'s server always says how it encoded a listing";
  auto sorted = kOddKeys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(list_all(*source, "", 4), sorted);
}

// A truncated page that names no NextMarker goes on after its last key:
// nothing is listed twice and nothing is skipped.
TEST_P(SourceConformance, ATruncatedPageWithoutNextMarkerGoesOnAfterItsLastKey) {
  for (const auto& key : kOddKeys) put(key, "body of " + key);
  if (!server->withhold_next_markers()) GTEST_SKIP() << GetParam().name << "'s server always names the next marker";
  auto sorted = kOddKeys;
  std::sort(sorted.begin(), sorted.end());
  const auto first = source->list_objects("", 3, "");
  ASSERT_EQ(first.state, 0) << first.to_string();
  EXPECT_TRUE(first.value().is_truncated);
  EXPECT_EQ(first.value().next_key_marker, sorted[2]);
  EXPECT_EQ(list_all(*source, "", 3), sorted);
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceConformance, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return info.param.name; });

}  // namespace
