// The S3-protocol backends against a real RADOS Gateway on loopback, with
// Debian's awscli as the independent reader and writer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "backend/s3/uvs_service.h"
#include "common/utils.h"
#include "support/rgw_env.h"
#include "support/run_binary.h"
#include "support/test_bucket_name.h"

namespace {

// Runs the S3-protocol backends against a live gateway, one fresh bucket per test. The fixture
// points a writing backend and a reading backend at the same bucket through two different URLs,
// while awscli reaches it through a third. Tests mostly write through one of these clients and
// read back through another, so an error that one client makes both ways still shows. Without a
// gateway SetUp skips, and the test body does not run.
class RgwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto loaded = RgwEnv::load();
    // GTEST_SKIP returns from SetUp, so the backends below stay null; that is harmless because
    // gtest does not run the body of a skipped test.
    if (!loaded) GTEST_SKIP() << "no local RGW (the ctest fixture boots one)";
    env = *loaded;
    bucket = test_bucket_name("t-");
    ASSERT_TRUE(aws_cli(env, env.rgw_url, "s3api create-bucket --bucket " + bucket)) << "create-bucket failed";
    nuv = std::make_unique<NUV_Service>(env.access_key, env.secret_key, bucket, env.nuv_url);
    nuv->_create_client();
    s3 = std::make_unique<S3_Service>(env.access_key, env.secret_key, bucket, env.src_url);
    s3->_create_client();
  }

  // Uploads `body` under `key` through the destination backend.
  void put(const std::string& key, const std::string& body, const std::optional<StringMap>& meta = std::nullopt) {
    // The MD5 is taken from the same body, so the service can check what it received. A failed
    // assertion ends only this helper, and the calling test goes on with the failure recorded.
    const auto r = nuv->upload(key, body, WriteArgs{.metadata = meta, .content_md5 = content_md5(body)});
    ASSERT_EQ(r.state, 0) << key << " " << r.to_string();
  }

  RgwEnv env;
  std::string bucket;
  std::unique_ptr<NUV_Service> nuv;
  std::unique_ptr<S3_Service> s3;
};

// Each key after the first holds something that URL encoding, path clean-up or signing could
// change: decoding "percent%25and%" once too often, for example, would give "percent%and%".
const std::vector<std::string> kTrickyKeys = {
    "plain.txt", "with space", "plus+sign", "percent%25and%", "question?mark", "hash#tag",
    "ключ/日本語.txt", "trailing/", "double//slash", "tilde~and'quote", "a&b=c;d",
};

TEST_F(RgwTest, TrickyKeysRoundTripThroughEveryOperation) {
  for (const auto& key : kTrickyKeys) put(key, "body of " + key);
  const auto page = s3->list_objects("", 1000, "");
  ASSERT_EQ(page.state, 0) << page.to_string();
  auto sorted = kTrickyKeys;
  // Listings come in the byte order of UTF-8, which is also how std::string compares. All the keys
  // fit in one page of 1000.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(page.value().keys, sorted);
  for (const auto& key : kTrickyKeys) {
    const auto head = s3->get_obj_metadata(key);
    ASSERT_EQ(head.state, 0) << key << " " << head.to_string();
    const auto body = s3->download(key, head.value().content_length);
    ASSERT_EQ(body.state, 0) << key;
    EXPECT_EQ(body.value(), "body of " + key);
  }
  // awscli sees the same keys.
  const auto listed = aws_json(env, env.rgw_url, "s3api list-objects --bucket " + bucket);
  ASSERT_TRUE(listed.is_object());
  std::vector<std::string> theirs;
  for (const auto& c : listed["Contents"]) theirs.push_back(c["Key"]);
  // Sorted here as well, so only the set of keys is compared, not awscli's order.
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(theirs, sorted);
}

TEST_F(RgwTest, WritesCarryMetadataTagsAclClassAndTypeAsAwsReadsThem) {
  const std::string body(1000, 'x');
  // These initializers are positional and must follow the member order of WriteArgs: metadata,
  // storage class, tags, ACL, content type, MD5.
  const auto r = nuv->upload("obj", body,
                             WriteArgs{StringMap{{"color", "blue"}}, "STANDARD_IA", TagMap{{"a", "1"}, {"b", "two"}},
                                       "public-read", "text/plain", content_md5(body)});
  ASSERT_EQ(r.state, 0) << r.to_string();
  const auto head = aws_json(env, env.rgw_url, "s3api head-object --bucket " + bucket + " --key obj");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentLength"], 1000);
  EXPECT_EQ(head["ContentType"], "text/plain");
  EXPECT_EQ(head["StorageClass"], "STANDARD_IA");
  EXPECT_EQ(head["Metadata"]["color"], "blue");

  const auto tags = s3->get_object_tagging("obj");
  ASSERT_EQ(tags.state, 0) << tags.to_string();
  EXPECT_EQ(tags.value(), (TagMap{{"a", "1"}, {"b", "two"}}));
  EXPECT_EQ(s3->get_object_acl("obj").value(), "public-read");

  const auto meta = s3->get_obj_metadata("obj").value();
  EXPECT_EQ(meta.storage_class, "STANDARD_IA");
  EXPECT_EQ(meta.metadata, (StringMap{{"color", "blue"}}));
  // 32 hex digits of an MD5; with the quotes of the HTTP header it would be 34.
  EXPECT_EQ(meta.etag->size(), 32u);
}

TEST_F(RgwTest, UploadDefaultsAndObjectsWrittenByAws) {
  put("defaults", "d");
  const auto head = aws_json(env, env.rgw_url, "s3api head-object --bucket " + bucket + " --key defaults");
  EXPECT_EQ(head["ContentType"], "binary/octet-stream");
  EXPECT_EQ(s3->get_object_acl("defaults").value(), "private");

  const auto dir = make_temp_dir();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // awscli reads it.
  std::ofstream(dir / "f") << "written by aws";
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api put-object --bucket " + bucket + " --key 'by aws' --body " + (dir / "f").string() +
                          " --acl public-read-write --tagging 'k=v'"));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(s3->get_object_acl("by aws").value(), "public-read-write");
  EXPECT_EQ(s3->get_object_tagging("by aws").value(), (TagMap{{"k", "v"}}));
  EXPECT_EQ(s3->download("by aws", 14, ByteRange{3, 7}).state, -1);  // announced 5 bytes, 14 expected
  // Both ends of the range count: bytes 3 to 7 of "written by aws" are the five characters "tten
  // ".
  const auto range = s3->download("by aws", 5, ByteRange{3, 7});
  ASSERT_EQ(range.state, 0);
  EXPECT_EQ(range.value(), "tten ");
}

TEST_F(RgwTest, MultipartUploadCompletesAndEmptiesThePartList) {
  // S3 requires at least 5 MiB for every part but the last, so only the second part may be this
  // small.
  const std::string part1(5 * 1024 * 1024, 'a');
  const std::string part2(1234, 'b');
  // The source's ETag is handed over when the upload starts, and the head of the finished object
  // must report it in place of the service's own multipart ETag.
  const auto id = nuv->init_multipart("big", WriteArgs{.tagging = {{"t", "1"}}, .source_etag = "src-etag-2"});
  ASSERT_EQ(id.state, 0) << id.to_string();
  PartList parts;
  // The pairs hold pointers, so the 5 MiB body is not copied into the list.
  for (const auto& [n, data] : {std::pair{1, &part1}, std::pair{2, &part2}}) {
    const auto p = nuv->upload_part("big", id.value(), n, *data, content_md5(*data));
    ASSERT_EQ(p.state, 0) << p.to_string();
    EXPECT_EQ(p.value().PartNumber, n);
    // A part's ETag keeps its quotes, the form in which the completion request sends it back.
    EXPECT_EQ(p.value().ETag.front(), '"');
    parts.push_back(p.value());
  }
  // Part 1 gets an ETag that matches no uploaded part. The refused completion must leave the list
  // at two entries and the upload open, since the correct list completes the same upload next.
  PartList wrong = {{"\"00000000000000000000000000000000\"", 1}, parts[1]};
  EXPECT_NE(nuv->complete_multipart_upload("big", id.value(), wrong).state, 0);
  EXPECT_EQ(wrong.size(), 2u);
  const auto done = nuv->complete_multipart_upload("big", id.value(), parts);
  ASSERT_EQ(done.state, 0) << done.to_string();
  EXPECT_TRUE(parts.empty());
  const auto head = nuv->get_obj_metadata("big");
  EXPECT_EQ(head.value().content_length, static_cast<int64_t>(part1.size() + part2.size()));
  EXPECT_EQ(head.value().etag, "src-etag-2");
  EXPECT_EQ(s3->download("big", head.value().content_length).value(), part1 + part2);
}

TEST_F(RgwTest, AbortLeavesNoUploadBehind) {
  const auto id = nuv->init_multipart("aborted", WriteArgs{});
  ASSERT_EQ(id.state, 0);
  nuv->abort_multipart_upload("aborted", id.value());
  const auto uploads = aws_json(env, env.rgw_url, "s3api list-multipart-uploads --bucket " + bucket);
  // With nothing pending the answer may be null or lack the member. The contains check has to
  // precede the lookup, because indexing a const json object needs an existing key.
  EXPECT_TRUE(uploads.is_null() || !uploads.contains("Uploads") || uploads["Uploads"].empty()) << uploads.dump();
}

TEST_F(RgwTest, ServiceRefusalsFoldIntoTheRecord) {
  const auto bad_md5 = nuv->upload("k", "data", WriteArgs{.content_md5 = content_md5("other")});
  EXPECT_EQ(bad_md5.state, -1);
  EXPECT_EQ(bad_md5.error_status, Value(400));
  EXPECT_EQ(bad_md5.error_code, "BadDigest");
  // State -2 means not found, unlike the -1 of a refusal: the rejected upload stored nothing.
  EXPECT_EQ(nuv->get_obj_metadata("k").state, -2);

  NUV_Service wrong_secret(env.access_key, "not-the-secret", bucket, env.nuv_url);
  wrong_secret._create_client();
  const auto denied = wrong_secret.list_objects("", 10, "");
  EXPECT_EQ(denied.state, -1);
  EXPECT_EQ(denied.type, "NUV");
  EXPECT_EQ(denied.error_status, Value(403));
  EXPECT_EQ(denied.error_code, "SignatureDoesNotMatch");

  S3_Service missing(env.access_key, env.secret_key, bucket + "-missing", env.src_url);
  missing._create_client();
  EXPECT_EQ(missing.is_bucket_exist().state, -2);
  EXPECT_EQ(s3->is_bucket_exist().state, 0);
  EXPECT_EQ(s3->is_bucket_empty().value(), true);
}

TEST_F(RgwTest, ListingPagesReturnEveryKeyOnce) {
  std::vector<std::string> keys;
  // Counting from 1000 keeps four digits, so creation order is also listing order. The 25 keys
  // make pages of 10, 10 and 5.
  for (int i = 0; i < 25; ++i) keys.push_back("p/" + std::to_string(1000 + i));
  for (const auto& k : keys) put(k, k);
  put("q/outside", "x");
  // The null entry stands for the UVS backend, built inside the loop and owned by `uvs` until the
  // pass ends.
  for (Base* backend : std::initializer_list<Base*>{s3.get(), nullptr}) {
    std::unique_ptr<UVS_Service> uvs;
    if (!backend) {
      uvs = std::make_unique<UVS_Service>(env.access_key, env.secret_key, bucket, env.src_url);
      uvs->_create_client();
      backend = uvs.get();
    }
    std::vector<std::string> seen;
    std::optional<std::string> marker = "";
    // The bound ends the loop even if a marker never advances; three pages are enough.
    for (int page = 0; page < 10; ++page) {
      const auto r = backend->list_objects(marker, 10, "p/");
      ASSERT_EQ(r.state, 0) << r.to_string();
      seen.insert(seen.end(), r.value().keys.begin(), r.value().keys.end());
      if (!r.value().is_truncated) break;
      marker = r.value().next_key_marker;
    }
    EXPECT_EQ(seen, keys);
  }
}

TEST_F(RgwTest, ManyThreadsShareOneBackend) {
  constexpr int kThreads = 64;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "thread/" + std::to_string(t);
      // Length and letter depend on the thread: threads 0 and 26 both write 'a', but 4096 and 4122
      // bytes, so an answer delivered to the wrong thread is noticed.
      const std::string body(4096 + t, static_cast<char>('a' + t % 26));
      for (int round = 0; round < 3; ++round) {
        if (nuv->upload(key, body, WriteArgs{.content_md5 = content_md5(body)}).state != 0)
          ++failures;
        const auto head = s3->get_obj_metadata(key);
        if (head.state != 0 || head.value().content_length != static_cast<int64_t>(body.size())) ++failures;
        const auto got = s3->download(key, static_cast<int64_t>(body.size()));
        // The state is tested first, so value() is read only from a successful download.
        if (got.state != 0 || got.value() != body) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
