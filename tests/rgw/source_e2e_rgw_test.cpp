// What a whole run of the built binary must carry from every loopback source
// service into the local RADOS Gateway, written once: bytes, content types,
// user metadata, tags where the service's are read, the infrequent-access
// class, odd keys, and a large object copied in parts with the source's
// entity tag. A new source adds one row to kSources; what only one service
// does stays in its own end-to-end test.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "support/cos_server.h"
#include "support/obs_server.h"
#include "support/oss_server.h"
#include "support/source_run.h"

namespace {

struct Seeded {
  std::string body;
  std::string content_type;
  StringMap meta;
  TagMap tags;
  bool infrequent = false;  // stored in the service's infrequent-access class
};

Seeded object(std::string body, std::string content_type = "application/octet-stream", StringMap meta = {},
              TagMap tags = {}) {
  return Seeded{std::move(body), std::move(content_type), std::move(meta), std::move(tags), false};
}

// A loopback service holding the run's source bucket.
class RunSource {
 public:
  virtual ~RunSource() = default;
  virtual std::string endpoint() const = 0;
  virtual void put(const std::string& key, const Seeded& seeded) = 0;
};

// How each service stores what a row seeds: its class name for infrequent
// access, its tags, its user metadata.
void store(OssTestServer::Object& o, const Seeded& s) {
  if (s.infrequent) o.storage_class = "IA";
  o.meta = s.meta;
  o.tags.assign(s.tags.begin(), s.tags.end());
}
void store(CosTestServer::Object& o, const Seeded& s) {
  if (s.infrequent) o.storage_class = "STANDARD_IA";
  o.meta = s.meta;
  if (!s.tags.empty()) o.tags.emplace(s.tags.begin(), s.tags.end());
}
void store(ObsTestServer::Object& o, const Seeded& s) {
  if (s.infrequent) o.storage_class = "WARM";
  for (const auto& [name, value] : s.meta) o.headers.emplace_back("x-obs-meta-" + name, value);
}

template <class Service>
class LoopbackRunSource : public RunSource {
 public:
  explicit LoopbackRunSource(const std::string& bucket) : server_(bucket) {}
  std::string endpoint() const override { return server_.endpoint(); }
  void put(const std::string& key, const Seeded& seeded) override {
    typename Service::Object object;
    object.body = seeded.body;
    object.content_type = seeded.content_type;
    store(object, seeded);
    const std::lock_guard<std::mutex> lock(server_.mutex);
    server_.objects[key] = std::move(object);
  }

 private:
  Service server_;
};

// The CRC-64 of `body` in hexadecimal, twice: the ETag the loopback OSS and
// COS services give an object.
std::string crc_etag(const std::string& body, const char* format) {
  char crc[17];
  std::snprintf(crc, sizeof crc, format, static_cast<unsigned long long>(crc64(body)));
  return std::string(crc) + crc;
}

struct SourceRow {
  std::string name;  // `srcType`
  std::function<std::unique_ptr<RunSource>(const std::string& bucket)> serve;
  std::string access_key, secret_key;
  bool reads_object_tags;
  // The `vantu-checksum` a copy in parts carries: the source's entity tag
  // as its head reports it.
  std::function<std::string(const std::string& body)> source_etag;
};

void PrintTo(const SourceRow& row, std::ostream* os) { *os << row.name; }

template <class Service>
std::unique_ptr<RunSource> serve(const std::string& bucket) {
  return std::make_unique<LoopbackRunSource<Service>>(bucket);
}

const std::vector<SourceRow> kSources = {
    // OSS heads report the entity tag lower-cased; COS keeps its case.
    {"OSS", serve<OssTestServer>, OssTestServer::ACCESS_KEY, OssTestServer::SECRET_KEY, true,
     [](const std::string& body) { return crc_etag(body, "%016llx"); }},
    {"COS", serve<CosTestServer>, CosTestServer::ACCESS_KEY, CosTestServer::SECRET_KEY, true,
     [](const std::string& body) { return crc_etag(body, "%016llX"); }},
    // OBS tags are not read.
    {"OBS", serve<ObsTestServer>, ObsTestServer::ACCESS_KEY, ObsTestServer::SECRET_KEY, false,
     [](const std::string& body) { return signing::lower(ObsTestServer::etag_of(body)); }},
};

class SourceEndToEnd : public SourceRunToRgw, public ::testing::WithParamInterface<SourceRow> {};

TEST_P(SourceEndToEnd, BytesTypesMetadataTagsAndClassesArriveInTheDestination) {
  const SourceRow& row = GetParam();
  const auto source = row.serve(src_bucket);
  const std::string odd_json = "odd/\xc3\xbcnic\xc3\xb8" "de/\xe2\x82\xac.json";
  std::map<std::string, Seeded> seeded;
  seeded["plain.txt"] = object("hello from " + row.name, "text/plain", {{"owner", "team-a"}, {"purpose", "e2e check"}},
                               {{"project", "vantu"}, {"stage", "test"}});
  seeded["odd/with space+plus&amp=eq.bin"] = object(bytes_of(1000, 1));
  seeded[odd_json] = object("{\"a\": 1}", "application/json");
  seeded["odd/percent%2Fliteral"] = object("percent");
  seeded["ia/infrequent.dat"] = object(bytes_of(4096, 2));
  seeded["ia/infrequent.dat"].infrequent = true;
  seeded["big/seventeen.bin"] = object(bytes_of(17 << 20, 3), "video/mp4", {{"kind", "large"}});
  for (const auto& [key, object] : seeded) source->put(key, object);

  const auto run = start(conf(row.name, source->endpoint(), row.access_key, row.secret_key));
  ASSERT_TRUE(run) << last_result();
  EXPECT_EQ(run->state, "completed");
  EXPECT_EQ(run->scanned, 6);
  EXPECT_EQ(run->ignored, 0);
  EXPECT_EQ(run->failed, 0);
  EXPECT_EQ(run->finished, 6);

  std::map<std::string, std::pair<size_t, std::string>> expected;
  for (const auto& [key, o] : seeded) expected[key] = {o.body.size(), o.infrequent ? "STANDARD_IA" : "STANDARD"};
  EXPECT_EQ(arrived(), expected);

  const auto head = dest_head("plain.txt");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentType"], "text/plain");
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"owner", "team-a"}, {"purpose", "e2e check"}}));
  const auto tags = row.reads_object_tags ? nlohmann::json::array({{{"Key", "project"}, {"Value", "vantu"}},
                                                                    {{"Key", "stage"}, {"Value", "test"}}})
                                          : nlohmann::json::array();
  EXPECT_EQ(dest_tags("plain.txt"), tags);
  const auto odd = dest_head(odd_json);
  ASSERT_TRUE(odd.is_object());
  EXPECT_EQ(odd["ContentType"], "application/json");

  // A copy in parts carries the source's entity tag along, as the destination
  // cannot reproduce it.
  const std::string& big = seeded["big/seventeen.bin"].body;
  expect_copied_in_parts("big/seventeen.bin", big, "video/mp4",
                         {{"kind", "large"}, {"vantu-checksum", row.source_etag(big)}});
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceEndToEnd, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return info.param.name; });

}  // namespace
