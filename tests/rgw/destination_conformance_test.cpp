// What the destination must do, checked through the destination interface
// against the local RADOS Gateway and read back with awscli: the NUV store
// speaks S3, so RGW stands in for it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "backend/backend_factory.h"
#include "backend/destination_backend.h"
#include "common/utils.h"
#include "support/rgw_env.h"
#include "support/test_bucket_name.h"

namespace {

// Each test works in a bucket of its own, which awscli creates before the backend connects to it.
// Tests write through the `DestinationBackend` and mostly check the outcome through awscli, so a
// mistake the backend makes both when writing and when reading cannot hide itself. Failures are
// expected as result states, except for the multipart abort, which throws.
class DestinationConformance : public ::testing::Test {
 protected:
  // Both the skip and a failed assertion return from here at once, and gtest then leaves the test
  // body out, so no test meets a null `dest`.
  void SetUp() override {
    const auto loaded = RgwEnv::load();
    if (!loaded) GTEST_SKIP() << "no local RGW (the ctest fixture boots one)";
    env = *loaded;
    bucket = test_bucket_name("dc-");
    ASSERT_TRUE(aws_cli(env, env.rgw_url, "s3api create-bucket --bucket " + bucket)) << "create-bucket";
    dest = connected(env.secret_key);
  }

  // The secret is a parameter so that a test can connect to the same bucket with a wrong one.
  std::shared_ptr<DestinationBackend> connected(const std::string& secret) const {
    auto backend = make_destination_backend(env.access_key, secret, bucket, env.nuv_url);
    backend->_create_client();
    return backend;
  }

  // The quotes keep a key with a space, such as "one shot", a single argument; a key holding a
  // single quote would break them.
  nlohmann::json aws(const std::string& command, const std::string& key) {
    return aws_json(env, env.rgw_url, "s3api " + command + " --bucket " + bucket + " --key '" + key + "'");
  }

  // Turns the list [{"Key": "a", "Value": "1"}] into {"a": "1"}, so comparisons do not depend on
  // the order of the tags. A failed call also gives an empty object, the same as no tags.
  nlohmann::json tags_of(const std::string& key) {
    nlohmann::json tags = nlohmann::json::object();
    const auto answer = aws("get-object-tagging", key);
    if (answer.is_object() && answer.contains("TagSet"))
      for (const auto& t : answer["TagSet"]) tags[t["Key"].get<std::string>()] = t["Value"];
    return tags;
  }

  RgwEnv env;
  std::string bucket;
  std::shared_ptr<DestinationBackend> dest;
};

WriteArgs with_md5(const std::string& body) {
  WriteArgs args;
  args.content_md5 = content_md5(body);
  return args;
}

// Tags that break a tagging header that is not percent-encoded.
const TagMap kOddTags = {{"a", "1"}, {"odd key", "v+&=%/ü"}};
// The same pairs as `kOddTags`, in the shape `tags_of` returns; change both together.
const nlohmann::json kOddTagsJson = {{"a", "1"}, {"odd key", "v+&=%/ü"}};

TEST_F(DestinationConformance, ASingleRequestWriteCarriesItsArgumentsAsAwsReadsThem) {
  const std::string body = "single request body";
  const auto put = dest->upload("one shot", body,
                                WriteArgs{StringMap{{"color", "blue"}}, "STANDARD_IA", kOddTags, "public-read",
                                          "text/plain", content_md5(body), "ignored-for-one-request"});
  ASSERT_EQ(put.state, 0) << put.to_string();
  const auto head = aws("head-object", "one shot");
  EXPECT_EQ(head["ContentType"], "text/plain");
  EXPECT_EQ(head["StorageClass"], "STANDARD_IA");
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"color", "blue"}})) << "no checksum entry on a one-request copy";
  EXPECT_EQ(tags_of("one shot"), kOddTagsJson);

  const auto acl = dest->put_object_acl("one shot", "private");
  ASSERT_EQ(acl.state, 0) << acl.to_string();
  // "public-read" adds a grant for all users to the owner's; one grant left means the public one
  // is gone.
  EXPECT_EQ(aws("get-object-acl", "one shot")["Grants"].size(), 1u);
}

TEST_F(DestinationConformance, AMultipartCopyReportsItsSourceEntityTag) {
  // S3 takes no part under 5 MiB except the last, so 5,242,880 bytes plus a 4-byte tail is about
  // the smallest upload with two parts.
  const std::string part1(5 * 1024 * 1024, 'p');
  const std::string part2 = "tail";
  WriteArgs args;
  args.tagging = kOddTags;
  args.source_etag = "source-etag-7";
  const auto id = dest->init_multipart("in parts", args);
  ASSERT_EQ(id.state, 0) << id.to_string();
  PartList parts;
  int n = 0;
  // Part numbers start at 1 in S3, hence the increment before use.
  for (const auto* data : {&part1, &part2}) {
    const auto part = dest->upload_part("in parts", id.value(), ++n, *data, content_md5(*data));
    ASSERT_EQ(part.state, 0) << part.to_string();
    parts.push_back(part.value());
  }
  ASSERT_EQ(dest->complete_multipart_upload("in parts", id.value(), parts).state, 0);
  // Completing empties the caller's list, so it cannot be used again afterwards.
  EXPECT_TRUE(parts.empty());

  const auto head = dest->get_obj_metadata("in parts");
  ASSERT_EQ(head.state, 0) << head.to_string();
  EXPECT_EQ(head.value().etag, "source-etag-7");
  EXPECT_EQ(head.value().content_length, static_cast<int64_t>(part1.size() + part2.size()));
  // The transfer sets the tags once complete, as not every server keeps those sent at the start.
  ASSERT_EQ(dest->put_object_tagging("in parts", kOddTags).state, 0);
  EXPECT_EQ(tags_of("in parts"), kOddTagsJson);
}

TEST_F(DestinationConformance, AbortAndDeleteLeaveNothingBehind) {
  const auto id = dest->init_multipart("given up", WriteArgs{});
  ASSERT_EQ(id.state, 0) << id.to_string();
  EXPECT_NO_THROW(dest->abort_multipart_upload("given up", id.value()));
  const auto uploads = aws_json(env, env.rgw_url, "s3api list-multipart-uploads --bucket " + bucket);
  // Null, a missing field and an empty list all count as no upload left open.
  EXPECT_TRUE(uploads.is_null() || !uploads.contains("Uploads") || uploads["Uploads"].empty()) << uploads.dump();
  // The abort is tried once by its caller, which logs what it throws.
  EXPECT_THROW(dest->abort_multipart_upload("given up", id.value()), std::exception);

  ASSERT_EQ(dest->upload("short lived", "x", with_md5("x")).state, 0);
  ASSERT_EQ(dest->delete_object("short lived").state, 0);
  const auto gone = dest->get_obj_metadata("short lived");
  // A missing object is -2, distinct from the -1 of a refused request.
  EXPECT_EQ(gone.state, -2) << gone.to_string();
  EXPECT_EQ(gone.type, "NUV");
}

TEST_F(DestinationConformance, AWrongSecretIsRefused) {
  const auto denied = connected("not-the-secret")->upload("k", "v", with_md5("v"));
  EXPECT_EQ(denied.state, -1) << denied.to_string();
  EXPECT_EQ(denied.type, "NUV");
  EXPECT_EQ(denied.error_status, Value(403));
  EXPECT_EQ(connected("not-the-secret")->is_bucket_exist().state, -1);
}

}  // namespace
