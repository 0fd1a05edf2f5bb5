// A batch handed to an Agent migrates real objects from a source bucket to a
// NUV bucket of the local RADOS Gateway; awscli reads the results back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/failures.h"
#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "common/utils.h"
#include "migration/agent.h"
#include "support/fault_proxy/fault_proxy.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

// A failure of the S3-protocol client that got no usable answer.
Failure nuv_client_failure(const std::string& text) {
  Failure failure(text);
  failure.service = NUV_SERVER;
  return failure;
}

// An S3 source that fails or lies on purpose for some keys, to reach the
// pipeline's failure rows that a healthy server never produces.
class ScriptedSource : public S3_Service {
 public:
  using S3_Service::S3_Service;
  // Scripted reads go through the head and the download, part by part for a
  // copy in parts.
  bool reads_head_and_body() const override { return false; }
  bool streams_download() const override { return false; }
  ObjectMetadata _get_obj_metadata(const std::string& key) override {
    auto m = S3_Service::_get_obj_metadata(key);
    if (key == "huge") m.content_length = int64_t{52428800000} + 1;
    if (key == "exact-parts") m.content_length = int64_t{52428800000};
    // Shifted clocks make the copy's time deterministically older or newer.
    if (key == "from-the-future") m.last_modified += 3600;
    if (key == "from-the-past") m.last_modified -= 3600;
    if (key == "all-fail") throw nuv_client_failure("head refused");
    return m;
  }
  TagMap _get_object_tagging(const std::string& key) override {
    if (key == "tag-fails" || key == "all-fail") throw nuv_client_failure("tagging refused");
    return S3_Service::_get_object_tagging(key);
  }
  std::string _get_object_acl(const std::string& key) override {
    if (key == "acl-fails" || key == "all-fail") throw nuv_client_failure("acl refused");
    return S3_Service::_get_object_acl(key);
  }
  Bytes _download(const std::string& key, int64_t expected, const std::optional<ByteRange>& range,
                  const ReadPin& pin) override {
    ++downloads;
    if (key == "download-fails") throw nuv_client_failure("download refused");
    if (key == "third-part-fails" && range && range->first == 10485760) throw nuv_client_failure("part 3 refused");
    if (key == "exact-parts") throw nuv_client_failure("not really that big");
    return S3_Service::_download(key, expected, range, pin);
  }
  std::atomic<int> downloads{0};
};

// A plain S3 source that counts what the pipeline asks of it.
class CountingSource : public S3_Service {
 public:
  using S3_Service::S3_Service;
  ObjectRead _read_head_and_body(const std::string& key, int64_t limit) override {
    ++reads;
    auto read = S3_Service::_read_head_and_body(key, limit);
    if (counts_hidden.count(key)) read.meta.tag_count.reset();
    return read;
  }
  ObjectMetadata _get_obj_metadata(const std::string& key) override {
    ++heads;
    auto meta = S3_Service::_get_obj_metadata(key);
    if (counts_hidden.count(key)) meta.tag_count.reset();
    return meta;
  }
  TagMap _get_object_tagging(const std::string& key) override {
    ++tag_reads;
    if (refuse_tags || tags_denied.count(key)) throw nuv_client_failure("AccessDenied");
    return S3_Service::_get_object_tagging(key);
  }
  Bytes _download(const std::string& key, int64_t expected, const std::optional<ByteRange>& range,
                  const ReadPin& pin) override {
    ++downloads;
    if (range) ranged_downloads_pinned += pin.if_match.has_value();
    return S3_Service::_download(key, expected, range, pin);
  }
  std::atomic<int> reads{0}, heads{0}, tag_reads{0}, downloads{0}, ranged_downloads_pinned{0};
  bool refuse_tags = false;
  // Keys answered as to a caller that may not read their tags: no tag count
  // on their heads, and (for tags_denied) a refused tag read.
  std::set<std::string> counts_hidden, tags_denied;
};

class AgentRgwTest : public RgwBucketPair {
 protected:
  void SetUp() override {
    RgwBucketPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    counter = VantuCounter::create(1, 4);
    configure({});
  }
  void TearDown() override {
    if (!old_cwd.empty()) fs::current_path(old_cwd);
    if (!workdir.empty()) fs::remove_all(workdir);
  }

  // The configuration of the next batches: handed to the agent as settings,
  // and written to the working folder's migration.conf once there is one.
  void configure(const nlohmann::json& extra) {
    conf = {{"destPrefix", ""}, {"multipartSize(megabytes)", 5}, {"threadNums", 4}, {"logLevel", "debug"}};
    if (extra.is_object()) conf.update(extra);
    if (!workdir.empty()) std::ofstream("migration.conf") << conf.dump();
  }

  // For the tests of the entry point that reads migration.conf: a working
  // folder of their own holding the file and an empty marker folder.
  void work_in_folder() {
    workdir = make_temp_dir();
    old_cwd = fs::current_path();
    fs::current_path(workdir);
    fs::create_directories(marker_dir());
    configure(conf);
  }

  // Migrates `keys` with the settings configured, no file involved.
  BatchResult process(Agent& agent, const std::vector<std::string>& keys, double after, double before) {
    return agent.process_entries(keys, after, before, AgentSettings::from_config(conf));
  }

  void seed(const std::string& key, const std::string& body, WriteArgs args = {}) {
    args.content_md5 = content_md5(body);
    const auto r = source_store->upload(key, body, args);
    ASSERT_EQ(r.state, 0) << r.to_string();
  }

  Agent make_agent() {
    source = std::make_shared<ScriptedSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
    auto dest = std::make_shared<NUV_Service>(env.access_key, env.secret_key, dest_bucket, env.nuv_url);
    return Agent(source, dest, counter.get());
  }

  static std::string marker_dir() { return "BreakPoint/" + std::to_string(::getpid()) + "/Agent"; }
  static double far_future() { return static_cast<double>(std::time(nullptr)) + 3650.0 * 86400; }

  nlohmann::json dest_head(const std::string& key) {
    return aws_json(env, env.rgw_url, "s3api head-object --bucket " + dest_bucket + " --key '" + key + "'");
  }

  // The destination object's tags as {key: value}, read back by awscli.
  nlohmann::json dest_tags(const std::string& key) {
    const auto answer =
        aws_json(env, env.rgw_url, "s3api get-object-tagging --bucket " + dest_bucket + " --key '" + key + "'");
    nlohmann::json tags = nlohmann::json::object();
    if (answer.is_object())
      for (const auto& t : answer["TagSet"]) tags[t["Key"].get<std::string>()] = t["Value"];
    return tags;
  }

  // A proxy in front of the source (or of `upstream_url`) that bends its
  // answers as `mode` says; empty when it cannot listen.
  std::unique_ptr<FaultProxy> bending_proxy(AnswerMode mode, std::string upstream_url = "") {
    if (upstream_url.empty()) upstream_url = env.src_url;
    FaultProxy::Options o;
    o.upstream_port = std::stoi(upstream_url.substr(upstream_url.rfind(':') + 1));
    o.answers = mode;
    auto proxy = std::make_unique<FaultProxy>(o);
    std::string error;
    if (!proxy->start(error)) return nullptr;
    return proxy;
  }
  static std::string url_of(const FaultProxy& proxy) { return "http://127.0.0.1:" + std::to_string(proxy.port()); }
  Agent agent_from(std::shared_ptr<SourceBackend> from) {
    return Agent(std::move(from), std::make_shared<NUV_Service>(env.access_key, env.secret_key, dest_bucket, env.nuv_url),
                 counter.get());
  }

  std::shared_ptr<ScriptedSource> source;
  std::unique_ptr<VantuCounter> counter;
  nlohmann::json conf;
  fs::path workdir, old_cwd;
};

std::set<std::string> keys_of(const ErrorEntries& entries) {
  std::set<std::string> keys;
  for (const auto& e : entries) keys.insert(e.Key);
  return keys;
}

std::string text_for(const ErrorEntries& entries, const std::string& key) {
  for (const auto& e : entries)
    if (e.Key == key) return e.Errmsg;
  return "<none>";
}

TEST_F(AgentRgwTest, EveryOutcomeOfTheBatchIsCountedOnce) {
  work_in_folder();
  seed("ok/plain", "plain body",
       WriteArgs{StringMap{{"color", "blue"}}, "STANDARD_IA", TagMap{{"a", "1"}, {"b", "2"}}, "public-read", "text/plain"});
  seed("dir/", "");
  for (const auto& k : {"acl-fails", "download-fails", "huge", "exact-parts", "all-fail"}) seed(k, "x");
  seed("tag-fails", "x", WriteArgs{{}, std::nullopt, TagMap{{"t", "1"}}});
  const std::string long_key(1001, 'k');
  configure({{"destPrefix", std::string(24, 'p')}});
  // The prefix makes "ok/plain" and friends land under it; the long key goes past 1024 characters.
  const std::vector<std::string> keys = {"ok/plain", "dir/", "missing", long_key, "tag-fails",
                                         "acl-fails", "download-fails", "huge", "exact-parts", "all-fail"};
  auto agent = make_agent();
  const auto r = agent.process_entries(keys, 0, far_future());

  EXPECT_EQ(r.migration_nums, 2);
  EXPECT_EQ(r.migration_size, 10);
  EXPECT_EQ(r.migration_objs_list, (std::vector<std::string>{"ok/plain", "dir/"}));
  EXPECT_EQ(r.ignore_nums, 0);
  EXPECT_EQ(keys_of(r.migration_failed_objs),
            (std::set<std::string>{"missing", long_key, "tag-fails", "acl-fails", "download-fails", "huge",
                                   "exact-parts", "all-fail"}));
  EXPECT_EQ(text_for(r.migration_failed_objs, long_key),
            "The dest key length is too long, key: " + long_key + ", dest prefix length: 24, key length: 1001");
  EXPECT_EQ(text_for(r.migration_failed_objs, "tag-fails"), "('tagging refused',)");
  EXPECT_EQ(text_for(r.migration_failed_objs, "acl-fails"), "('acl refused',)");
  // Its tags and ACL were read beside its head, but a failed head fails it first.
  EXPECT_EQ(text_for(r.migration_failed_objs, "all-fail"), "('head refused',)");
  EXPECT_EQ(text_for(r.migration_failed_objs, "download-fails"), "('download refused',)");
  EXPECT_EQ(text_for(r.migration_failed_objs, "huge"),
            "The number of fragments exceeds the upper limit of 10000, key: huge, size: 52428800001, multipart "
            "size: 5242880");
  // Exactly 10000 parts passes the count and reaches the transfer.
  EXPECT_EQ(text_for(r.migration_failed_objs, "exact-parts"), "('not really that big',)");
  EXPECT_NE(text_for(r.migration_failed_objs, "missing"), "<none>");

  const auto tally = counter->get_migration_info();
  EXPECT_EQ(tally.ignored_nums, 0);
  EXPECT_EQ(tally.failed_nums, 8);
  EXPECT_EQ(tally.finished_nums, 2);
  EXPECT_EQ(tally.finished_size, 10);

  const std::string prefix(24, 'p');
  const auto head = dest_head(prefix + "ok/plain");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentType"], "text/plain");
  EXPECT_EQ(head["StorageClass"], "STANDARD_IA");
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"color", "blue"}}));
  const auto tags = aws_json(env, env.rgw_url,
                             "s3api get-object-tagging --bucket " + dest_bucket + " --key " + prefix + "ok/plain");
  EXPECT_EQ(tags["TagSet"].size(), 2u);
  const auto acl = aws_json(env, env.rgw_url, "s3api get-object-acl --bucket " + dest_bucket + " --key " + prefix + "ok/plain");
  EXPECT_NE(acl.dump().find("AllUsers"), std::string::npos);
  EXPECT_EQ(dest_head(prefix + "dir/")["ContentLength"], 0);

  // The scheduler moves the marker once the batch's records are on disk;
  // the agent never does.
  EXPECT_TRUE(fs::is_empty(marker_dir()));
}

TEST_F(AgentRgwTest, TimeWindowAndConflictModes) {
  work_in_folder();
  seed("old", "source");
  seed("same", "source");
  const auto t = source_store->get_obj_metadata("old").value().last_modified;
  auto agent = make_agent();
  // Exactly on either edge of the window is outside it.
  auto r = agent.process_entries({"old"}, t, far_future());
  EXPECT_EQ(r.ignore_nums, 1);
  r = agent.process_entries({"old"}, 0, t);
  EXPECT_EQ(r.ignore_nums, 1);

  // IGNORE: an existing destination object is left alone.
  r = agent.process_entries({"old", "same"}, 0, far_future());
  EXPECT_EQ(r.migration_nums, 2);
  configure({{"conflictMode", "IGNORE"}});
  r = agent.process_entries({"old"}, 0, far_future());
  EXPECT_EQ(r.ignore_nums, 1);

  // COMPARE: the destination copy is newer than the source, so nothing moves;
  // a source rewritten after it is migrated again.
  configure({{"conflictMode", "COMPARE"}});
  wait_for_next_second();
  seed("same", "source, rewritten later");
  r = agent.process_entries({"old", "same"}, 0, far_future());
  EXPECT_EQ(r.ignore_nums, 1);
  EXPECT_EQ(r.migration_objs_list, (std::vector<std::string>{"same"}));

  // A retry run compares whatever the mode says, and writes no marker.
  configure({{"conflictMode", "OVERWRITE"}, {"failRetryMode", "True"}, {"enableConsistencyCheck", "True"}});
  fs::remove_all("BreakPoint");
  fs::create_directories(marker_dir());
  r = agent.process_entries({"old"}, 0, far_future());
  EXPECT_EQ(r.ignore_nums, 1);
  EXPECT_TRUE(fs::is_empty(marker_dir()));
}

TEST_F(AgentRgwTest, ConsistencyCheckFlagsACopyNotNewerThanItsSource) {
  seed("from-the-future", "body");
  seed("from-the-past", "body");
  configure({{"enableConsistencyCheck", "True"}});
  auto agent = make_agent();
  const auto r = process(agent, {"from-the-future", "from-the-past"}, 0, far_future());
  // Both count as migrated; only the copy that is not newer than its source is flagged.
  EXPECT_EQ(r.migration_nums, 2);
  EXPECT_EQ(r.inconsistent_objs,
            (ErrorEntries{{"from-the-future", "The time of object does not meet the migration consistency condition"}}));
}

TEST_F(AgentRgwTest, MultipartThresholdPartsAndChecksum) {
  std::string at_limit(15728640, 'a');
  std::string over_limit = at_limit + "z";
  seed("at-limit", at_limit);
  seed("over-limit", over_limit, WriteArgs{.metadata = StringMap{{"origin", "test"}}});
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api put-object-tagging --bucket " + src_bucket +
                          " --key over-limit --tagging 'TagSet=[{Key=a b,Value=x+y},{Key=k,Value=100%}]'"));
  const std::string source_etag = source_store->get_obj_metadata("over-limit").value().etag.value();
  auto agent = make_agent();
  const auto r = process(agent, {"at-limit", "over-limit"}, 0, far_future());
  ASSERT_EQ(r.migration_nums, 2) << (r.migration_failed_objs.empty() ? "" : r.migration_failed_objs[0].Errmsg);

  const auto single = dest_head("at-limit");
  EXPECT_EQ(single["ContentLength"], 15728640);
  EXPECT_FALSE(single["Metadata"].contains("vantu-checksum"));
  const auto multi = dest_head("over-limit");
  EXPECT_EQ(multi["ContentLength"], 15728641);
  EXPECT_EQ(multi["Metadata"]["vantu-checksum"], source_etag);
  EXPECT_EQ(multi["Metadata"]["origin"], "test");
  // Four parts: 3 x 5 MiB and a last one of one byte.
  const std::string etag = multi["ETag"];
  EXPECT_EQ(etag.substr(etag.size() - 3), "-4\"");
  EXPECT_EQ(dest_store->download("over-limit", 15728641).value(), over_limit);
  EXPECT_EQ(dest_store->get_obj_metadata("over-limit").value().etag, source_etag);
  EXPECT_EQ(dest_tags("over-limit"), (nlohmann::json{{"a b", "x+y"}, {"k", "100%"}}));
}

// One thread copies the parts in order and stops at the failing third; four
// threads copy parts side by side and start none after the failure. Either
// way the upload is aborted and nothing arrives.
TEST_F(AgentRgwTest, FailingThirdPartAbortsTheUpload) {
  seed("third-part-fails", std::string(15728641, 'q'));
  for (const int threads : {1, 4}) {
    configure({{"threadNums", threads}});
    auto agent = make_agent();
    const auto r = process(agent, {"third-part-fails"}, 0, far_future());
    ASSERT_EQ(r.migration_failed_objs.size(), 1u) << threads;
    EXPECT_EQ(r.migration_failed_objs[0].Errmsg, "('part 3 refused',)");
    if (threads == 1) {
      EXPECT_EQ(source->downloads, 2 + 3) << "two whole parts, three refused attempts of the third, no fourth";
    } else {
      EXPECT_LE(source->downloads, 3 + 3);
    }
    const auto uploads = aws_json(env, env.rgw_url, "s3api list-multipart-uploads --bucket " + dest_bucket);
    EXPECT_TRUE(uploads.is_null() || !uploads.contains("Uploads") || uploads["Uploads"].empty()) << uploads.dump();
    EXPECT_FALSE(dest_head("third-part-fails").is_object());
  }
}

std::string pattern_bytes(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 11);
  return body;
}

// The most calls seen in flight at once. Each call is held until a second one
// runs beside it (for at most 5 s), so that calls made side by side are seen
// whatever the timing; calls made one after the other each wait the 5 s out.
struct PeakGauge {
  template <class Call>
  auto measure(Call&& call) {
    const int now = ++in_flight;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (most < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto result = call();
    --in_flight;
    return result;
  }
  std::atomic<int> in_flight{0}, most{0};
};

// The idle threads of a batch with one large object copy its parts side by
// side; the parts still complete in order into the same bytes.
TEST_F(AgentRgwTest, IdleThreadsShareThePartsOfALargeObject) {
  class OverlapSource : public S3_Service {
   public:
    using S3_Service::S3_Service;
    bool streams_download() const override { return false; }
    Bytes _download(const std::string& key, int64_t expected, const std::optional<ByteRange>& range,
                    const ReadPin& pin) override {
      return gauge.measure([&] { return S3_Service::_download(key, expected, range, pin); });
    }
    PeakGauge gauge;
  };
  const std::string body = pattern_bytes(6 * 5242880 - 7);
  seed("large", body);
  configure({{"threadNums", 4}});
  auto overlap = std::make_shared<OverlapSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
  Agent agent(overlap, std::make_shared<NUV_Service>(env.access_key, env.secret_key, dest_bucket, env.nuv_url),
              counter.get());
  const auto r = process(agent, {"large"}, 0, far_future());
  ASSERT_EQ(r.migration_nums, 1) << (r.migration_failed_objs.empty() ? "" : r.migration_failed_objs[0].Errmsg);
  EXPECT_GT(overlap->gauge.most.load(), 1) << "the parts were copied one after the other";
  EXPECT_LE(overlap->gauge.most.load(), 4) << "more parts in flight than threads";
  const std::string etag = dest_head("large")["ETag"];
  EXPECT_EQ(etag.substr(etag.size() - 3), "-6\"");
  EXPECT_TRUE(dest_store->download("large", static_cast<int64_t>(body.size())).value() == body);
}

// A source that streams reads a copy in parts with one request; the idle
// threads upload its parts side by side as they arrive. A refused part stops
// the read and aborts the upload.
TEST_F(AgentRgwTest, AStreamedCopyInPartsReadsOnceAndUploadsPartsSideBySide) {
  class StreamCountingSource : public S3_Service {
   public:
    using S3_Service::S3_Service;
    Absent _stream_download(const std::string& key, ByteRange range, const ReadPin& pin,
                            http::BodyTap& sink) override {
      ++streams;
      pinned += pin.if_match.has_value();
      return S3_Service::_stream_download(key, range, pin, sink);
    }
    Bytes _download(const std::string& key, int64_t expected, const std::optional<ByteRange>& range,
                    const ReadPin& pin) override {
      ++downloads;
      return S3_Service::_download(key, expected, range, pin);
    }
    std::atomic<int> streams{0}, pinned{0}, downloads{0};
  };
  class OverlapDestination : public NUV_Service {
   public:
    using NUV_Service::NUV_Service;
    PartEntry _upload_part(const std::string& key, const std::string& upload_id, int part_num, std::string_view data,
                           const std::string& content_md5) override {
      if (part_num == refused_part) throw nuv_client_failure("part " + std::to_string(part_num) + " refused");
      return gauge.measure([&] { return NUV_Service::_upload_part(key, upload_id, part_num, data, content_md5); });
    }
    PeakGauge gauge;
    int refused_part = 0;
  };
  const std::string body = pattern_bytes(6 * 5242880 - 7);
  seed("large", body);
  seed("refused", body);
  configure({{"threadNums", 4}});
  for (const std::string key : {"large", "refused"}) {
    SCOPED_TRACE(key);
    auto source = std::make_shared<StreamCountingSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
    auto dest = std::make_shared<OverlapDestination>(env.access_key, env.secret_key, dest_bucket, env.nuv_url);
    dest->refused_part = key == "refused" ? 3 : 0;
    Agent agent(source, dest, counter.get());
    const auto r = process(agent, {key}, 0, far_future());
    EXPECT_EQ(source->streams, 1);
    EXPECT_EQ(source->pinned, 1);
    EXPECT_EQ(source->downloads, 0);
    if (key == "refused") {
      ASSERT_EQ(r.migration_failed_objs.size(), 1u);
      EXPECT_EQ(r.migration_failed_objs[0].Errmsg, "('part 3 refused',)");
      const auto uploads = aws_json(env, env.rgw_url, "s3api list-multipart-uploads --bucket " + dest_bucket);
      EXPECT_TRUE(uploads.is_null() || !uploads.contains("Uploads") || uploads["Uploads"].empty()) << uploads.dump();
      EXPECT_FALSE(dest_head(key).is_object());
      continue;
    }
    ASSERT_EQ(r.migration_nums, 1) << (r.migration_failed_objs.empty() ? "" : r.migration_failed_objs[0].Errmsg);
    EXPECT_GT(dest->gauge.most.load(), 1) << "the parts were uploaded one after the other";
    EXPECT_LE(dest->gauge.most.load(), 4) << "more parts in flight than threads";
    const std::string etag = dest_head(key)["ETag"];
    EXPECT_EQ(etag.substr(etag.size() - 3), "-6\"");
    EXPECT_TRUE(dest_store->download(key, static_cast<int64_t>(body.size())).value() == body);
  }
}

// Objects that a careless copy breaks: a metadata entry with an empty value
// (signed, so it must also be sent), tags holding characters that mean
// something in the tagging header, and a key ending in "/" that holds data.
// awscli writes the sources and reads the copies.
TEST_F(AgentRgwTest, EmptyMetadataOddTagsAndDataUnderSlashKeysCopyIntact) {
  std::ofstream("body") << "some data";
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api put-object --bucket " + src_bucket + " --key meta-empty --body body"
                      " --metadata '{\"note\":\"\",\"color\":\"blue\"}'"));
  const nlohmann::json tags = {{"sp ace", "a b"}, {"plus+", "x+y"}, {"amp&", "c=d"},
                               {"pct%", "100%"}, {"\u00fc", "\u65e5\u672c"}, {"z", "1"}};
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api put-object --bucket " + src_bucket + " --key tagged --body body --tagging "
                      "'sp%20ace=a%20b&plus%2B=x%2By&amp%26=c%3Dd&pct%25=100%25&%C3%BC=%E6%97%A5%E6%9C%AC&z=1'"));
  seed("folder-with-data/", "some data");
  seed("empty-folder/", "");

  auto agent = make_agent();
  const auto r = process(agent, {"meta-empty", "tagged", "folder-with-data/", "empty-folder/"}, 0, far_future());
  EXPECT_EQ(r.migration_nums, 4) << (r.migration_failed_objs.empty() ? "" : r.migration_failed_objs[0].Errmsg);
  EXPECT_TRUE(r.migration_failed_objs.empty());

  EXPECT_EQ(dest_head("meta-empty")["Metadata"], (nlohmann::json{{"note", ""}, {"color", "blue"}}));
  EXPECT_EQ(dest_tags("tagged"), tags);
  EXPECT_EQ(dest_head("folder-with-data/")["ContentLength"], 9);
  EXPECT_EQ(dest_store->download("folder-with-data/", 9).value(), "some data");
  EXPECT_EQ(dest_head("empty-folder/")["ContentLength"], 0);
}

TEST_F(AgentRgwTest, ABatchThatFailsAsAWholeReturnsEveryKey) {
  work_in_folder();
  fs::remove("migration.conf");
  auto agent = make_agent();
  const auto r = agent.process_entries({"a", "b"}, 0, far_future());
  ASSERT_EQ(r.migration_failed_objs.size(), 2u);
  EXPECT_EQ(r.migration_failed_objs[1].Key, "b");
  EXPECT_EQ(r.migration_failed_objs[0].Errmsg, "(2, 'No such file or directory')");
  EXPECT_TRUE(fs::is_empty(marker_dir()));
}

// One GET answers the head and brings a small body along; the tag set is read
// unless the source's tag count proves it empty. Every outcome is
// the one the head-then-download path gives: bytes, metadata, type, tags.
TEST_F(AgentRgwTest, OneReadServesHeadAndSmallBodyAndTagsAreReadOnlyWhenThere) {
  configure({{"threadNums", 1}});
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back("small/untagged-" + std::to_string(i));
    seed(keys.back(), "untagged body " + std::to_string(i));
  }
  seed("small/tagged", "tagged body",
       WriteArgs{StringMap{{"color", "blue"}}, std::nullopt, TagMap{{"a", "1"}, {"b", "x y"}}, std::nullopt,
                 "text/plain"});
  seed("empty", "");
  seed("dir/", "");
  const std::string mid = pattern_bytes(HEAD_READ_BYTES + 12345);
  seed("mid", mid, WriteArgs{.content_type = "video/mp4"});
  for (const auto& k : {"small/tagged", "empty", "dir/", "mid"}) keys.push_back(k);

  auto source = std::make_shared<CountingSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
  Agent agent(source, std::make_shared<NUV_Service>(env.access_key, env.secret_key, dest_bucket, env.nuv_url),
              counter.get());
  const auto r = process(agent, keys, 0, far_future());
  ASSERT_EQ(r.migration_nums, 10) << (r.migration_failed_objs.empty() ? "" : r.migration_failed_objs[0].Errmsg);

  EXPECT_EQ(source->reads, 10);
  EXPECT_EQ(source->heads, 2) << "the empty objects, which have no first byte to read";
  // RGW sends no count for untagged objects, and a missing count proves
  // nothing: every object's tags are read.
  EXPECT_EQ(source->tag_reads, 10);
  EXPECT_EQ(source->downloads, 1) << "only the rest of the object larger than the first read";
  EXPECT_EQ(source->ranged_downloads_pinned, 1);

  EXPECT_EQ(dest_tags("small/tagged"), (nlohmann::json{{"a", "1"}, {"b", "x y"}}));
  const auto tagged = dest_head("small/tagged");
  EXPECT_EQ(tagged["ContentType"], "text/plain");
  EXPECT_EQ(tagged["Metadata"], (nlohmann::json{{"color", "blue"}}));
  EXPECT_EQ(dest_tags("small/untagged-3"), nlohmann::json::object());
  EXPECT_EQ(dest_store->download("small/untagged-3", 15).value(), "untagged body 3");
  EXPECT_EQ(dest_head("empty")["ContentLength"], 0);
  EXPECT_EQ(dest_head("mid")["ContentType"], "video/mp4");
  EXPECT_TRUE(dest_store->download("mid", static_cast<int64_t>(mid.size())).value() == mid);
}

// A server that never sends tag counts loses no tags: every object's tags
// are read.
TEST_F(AgentRgwTest, ASourceThatSendsNoTagCountsKeepsEveryTag) {
  configure({{"threadNums", 1}});
  seed("a", "untagged");
  for (const auto& k : {"b", "c"}) seed(k, "tagged", WriteArgs{.tagging = TagMap{{"k", k}}});
  const auto proxy = bending_proxy(AnswerMode::kNoTagCount);
  ASSERT_TRUE(proxy);
  auto source = std::make_shared<CountingSource>(env.access_key, env.secret_key, src_bucket, url_of(*proxy));
  Agent agent = agent_from(source);
  const auto r = process(agent, {"a", "b", "c"}, 0, far_future());
  ASSERT_EQ(r.migration_nums, 3);
  EXPECT_EQ(source->tag_reads, 3);
  EXPECT_EQ(dest_tags("b"), (nlohmann::json{{"k", "b"}}));
  EXPECT_EQ(dest_tags("c"), (nlohmann::json{{"k", "c"}}));
}

// A run that may not read tags gets no tag counts: every object's tag read is
// made and fails it.
TEST_F(AgentRgwTest, ARunThatCannotReadTagsStillFailsEveryObject) {
  configure({{"threadNums", 1}});
  for (const auto& k : {"a", "b", "c"}) seed(k, "body");
  auto source = std::make_shared<CountingSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
  source->refuse_tags = true;
  Agent agent(source, std::make_shared<NUV_Service>(env.access_key, env.secret_key, dest_bucket, env.nuv_url),
              counter.get());
  const auto r = process(agent, {"a", "b", "c"}, 0, far_future());
  EXPECT_EQ(r.migration_nums, 0);
  EXPECT_EQ(keys_of(r.migration_failed_objs), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(text_for(r.migration_failed_objs, "b"), "('AccessDenied',)");
  EXPECT_EQ(source->tag_reads, 3);
}

// Tagged objects whose heads come without a count, as S3 answers a caller
// that may not read their tags, have their tags read even after the same
// server sent the count of another tagged object: the readable tags are
// copied, and a refused read fails its object with a record.
TEST_F(AgentRgwTest, AMissingTagCountAlwaysReadsTheTags) {
  configure({{"threadNums", 1}});
  for (const auto& k : {"a-counted", "b-hidden", "c-denied", "d-denied"})
    seed(k, "tagged", WriteArgs{.tagging = TagMap{{"k", k}}});
  seed("e-untagged", "untagged");
  auto source = std::make_shared<CountingSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
  source->counts_hidden = {"b-hidden", "c-denied", "d-denied"};
  source->tags_denied = {"c-denied", "d-denied"};
  Agent agent = agent_from(source);
  const auto r = process(agent, {"a-counted", "b-hidden", "c-denied", "d-denied", "e-untagged"}, 0, far_future());
  EXPECT_EQ(r.migration_objs_list, (std::vector<std::string>{"a-counted", "b-hidden", "e-untagged"}));
  EXPECT_EQ(keys_of(r.migration_failed_objs), (std::set<std::string>{"c-denied", "d-denied"}));
  EXPECT_EQ(text_for(r.migration_failed_objs, "d-denied"), "('AccessDenied',)");
  EXPECT_EQ(dest_tags("b-hidden"), (nlohmann::json{{"k", "b-hidden"}}));
  EXPECT_EQ(dest_tags("a-counted"), (nlohmann::json{{"k", "a-counted"}}));
}

// An object's head (with its first bytes), tags and ACL are read at the same
// time: each read waits (a bounded time) until all three have arrived, which
// reads made one after the other never do.
TEST_F(AgentRgwTest, AnObjectsReadsAreInFlightTogether) {
  class MeetingSource : public S3_Service {
   public:
    using S3_Service::S3_Service;
    ObjectRead _read_head_and_body(const std::string& key, int64_t limit) override {
      meet();
      return S3_Service::_read_head_and_body(key, limit);
    }
    TagMap _get_object_tagging(const std::string& key) override {
      meet();
      return S3_Service::_get_object_tagging(key);
    }
    std::string _get_object_acl(const std::string& key) override {
      meet();
      return S3_Service::_get_object_acl(key);
    }
    std::atomic<int> met{0};

   private:
    void meet() {
      std::unique_lock lock(mutex_);
      ++arrived_;
      cv_.notify_all();
      if (cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= 3; })) ++met;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
  };
  configure({{"threadNums", 1}});
  seed("together", "body", WriteArgs{.tagging = TagMap{{"k", "v"}}});
  auto source = std::make_shared<MeetingSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
  Agent agent = agent_from(source);
  const auto r = process(agent, {"together"}, 0, far_future());
  EXPECT_EQ(r.migration_nums, 1);
  EXPECT_EQ(source->met, 3);
  EXPECT_EQ(dest_tags("together"), (nlohmann::json{{"k", "v"}}));
}

// With conflicts to decide, a batch taken from a listing reads the
// destination's side from one listing of its key range, and in IGNORE mode
// asks no source head of a key found there; a batch of named keys (the Files
// type) heads each key on both sides. Both decide alike.
TEST_F(AgentRgwTest, ConflictsOfAListedBatchAreDecidedFromADestinationListing) {
  class CountingDestination : public NUV_Service {
   public:
    using NUV_Service::NUV_Service;
    ObjectMetadata _get_obj_metadata(const std::string& key) override {
      ++heads;
      return NUV_Service::_get_obj_metadata(key);
    }
    std::atomic<int> heads{0};
  };
  const std::vector<std::string> keys = {"k/1", "k/2", "k/3", "k/4", "k/\xc3\xa9"};
  for (const auto& k : keys) seed(k, "body of " + k);
  auto agent = make_agent();
  ASSERT_EQ(process(agent, {"k/2", "k/4"}, 0, far_future()).migration_nums, 2);

  // Bucket: the two keys the destination listing shows need no head on either
  // side, the three others are copied. Files (all five copied by then): a
  // head of each key on both sides.
  struct Case {
    const char* type;
    int ignored, copied, dest_heads, source_heads;
  };
  for (const auto& c : {Case{"Bucket", 2, 3, 0, 3}, Case{"Files", 5, 0, 5, 5}}) {
    configure({{"conflictMode", "IGNORE"}, {"srcMigrationType", c.type}});
    auto dest = std::make_shared<CountingDestination>(env.access_key, env.secret_key, dest_bucket, env.nuv_url);
    auto source = std::make_shared<CountingSource>(env.access_key, env.secret_key, src_bucket, env.src_url);
    Agent counted(source, dest, counter.get());
    const auto r = process(counted, keys, 0, far_future());
    EXPECT_EQ(r.ignore_nums, c.ignored) << c.type;
    EXPECT_EQ(r.migration_nums, c.copied) << c.type;
    EXPECT_EQ(dest->heads.load(), c.dest_heads) << c.type;
    EXPECT_EQ(source->heads.load(), c.source_heads) << c.type;
  }
  EXPECT_EQ(dest_store->download("k/\xc3\xa9", 12).value(), "body of k/\xc3\xa9");
}

// However an S3-compatible server bends its answers (a range ignored or
// answered as a 200, a Content-Range that names other bytes or another
// total, another version than the one pinned, no tag counts), every object
// is either copied whole, with its tags, or named as failed: never a wrong
// or short copy.
TEST_F(AgentRgwTest, AnswersThatBendTheProtocolNeverLeaveAWrongCopy) {
  const std::map<std::string, std::string> bodies = {
      {"small", "a small tagged body"},
      {"at-first-bytes", pattern_bytes(HEAD_READ_BYTES)},
      {"past-first-bytes", pattern_bytes(HEAD_READ_BYTES + 1)},
      {"medium", pattern_bytes(3 * 1048576 + 7)},
      {"in-parts", pattern_bytes(SIZE_15M + 12345)},
  };
  std::vector<std::string> keys;
  for (const auto& [key, body] : bodies) {
    seed(key, body, WriteArgs{.tagging = TagMap{{"k", key}}});
    keys.push_back(key);
  }
  for (const auto mode : {AnswerMode::kRange200, AnswerMode::kChunked200, AnswerMode::kShiftRange,
                          AnswerMode::kWrongTotal, AnswerMode::kOtherEtag, AnswerMode::kNoTagCount}) {
    const std::string prefix = std::string(answer_mode_name(mode)) + "/";
    SCOPED_TRACE(prefix);
    configure({{"destPrefix", prefix}});
    const auto proxy = bending_proxy(mode);
    ASSERT_TRUE(proxy);
    Agent agent = agent_from(std::make_shared<S3_Service>(env.access_key, env.secret_key, src_bucket, url_of(*proxy)));
    const auto r = process(agent, keys, 0, far_future());
    EXPECT_EQ(r.migration_nums + r.migration_failed_objs.size(), keys.size());
    const auto failed = keys_of(r.migration_failed_objs);
    for (const auto& [key, body] : bodies) {
      if (failed.count(key)) continue;
      const auto copy = dest_store->download(prefix + key, static_cast<int64_t>(body.size()));
      ASSERT_EQ(copy.state, 0) << key << ": " << copy.to_string();
      EXPECT_TRUE(copy.value() == body) << key << " arrived other bytes";
      EXPECT_EQ(dest_tags(prefix + key), (nlohmann::json{{"k", key}})) << key;
    }
    // A small object needs no answer that the mode bends beyond proof.
    EXPECT_EQ(failed.count("small"), 0u);
  }
}

// A destination that answers writes with the MD5 of other bytes, or a
// Complete with an empty body or a page of HTML, has not proved the object
// stored: such an object is named as failed, never counted as copied. A
// source whose entity tags are weak, and which refuses If-Match with them as
// HTTP requires, still has every object copied.
TEST_F(AgentRgwTest, EveryCopyIsProvedStoredWhateverTheTagsLookLike) {
  const std::map<std::string, std::string> bodies = {
      {"small", "a small body"},
      {"past-first-bytes", pattern_bytes(HEAD_READ_BYTES + 1)},
      {"in-parts-1", pattern_bytes(SIZE_15M + 12345)},
      {"in-parts-2", pattern_bytes(SIZE_15M + 54321)},
      {"small-2", "another small body"},
      {"small-3", "a third small body"},
  };
  std::vector<std::string> keys;
  for (const auto& [key, body] : bodies) {
    seed(key, body);
    keys.push_back(key);
  }
  for (const auto mode : {AnswerMode::kOtherBytes, AnswerMode::kEmptyComplete, AnswerMode::kWeakEtag}) {
    const std::string prefix = std::string(answer_mode_name(mode)) + "/";
    SCOPED_TRACE(prefix);
    configure({{"destPrefix", prefix}});
    const bool bends_source = mode == AnswerMode::kWeakEtag;
    const auto proxy = bending_proxy(mode, bends_source ? env.src_url : env.nuv_url);
    ASSERT_TRUE(proxy);
    const std::string src_url = bends_source ? url_of(*proxy) : env.src_url;
    const std::string dest_url = bends_source ? env.nuv_url : url_of(*proxy);
    Agent agent(std::make_shared<S3_Service>(env.access_key, env.secret_key, src_bucket, src_url),
                std::make_shared<NUV_Service>(env.access_key, env.secret_key, dest_bucket, dest_url), counter.get());
    const auto r = process(agent, keys, 0, far_future());
    EXPECT_EQ(r.migration_nums + r.migration_failed_objs.size(), keys.size());
    const auto failed = keys_of(r.migration_failed_objs);
    for (const auto& [key, body] : bodies) {
      if (failed.count(key)) continue;
      const auto copy = dest_store->download(prefix + key, static_cast<int64_t>(body.size()));
      ASSERT_EQ(copy.state, 0) << key << " counted as copied: " << copy.to_string();
      EXPECT_TRUE(copy.value() == body) << key << " arrived other bytes";
    }
    if (bends_source) {
      EXPECT_TRUE(failed.empty()) << text_for(r.migration_failed_objs, *failed.begin());
    } else {
      EXPECT_FALSE(failed.empty()) << "no key was bent";
    }
  }
}

}  // namespace
