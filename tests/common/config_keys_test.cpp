/*
 * Checks the two kinds of help given on configuration keys: pairing an unknown key with the
 * nearest known one, and listing the keys a run lacks. All the tests work on JSON values in
 * memory, and a key with an unusable value is listed as missing just like an absent one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/config_keys.h"

namespace {

TEST(ConfigKeys, AnUnknownKeyIsPairedWithTheKnownKeyItResembles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failRetrymode", "failRetryMode"},     {"conflictmode", "conflictMode"},
      {"processNum", "processNums"},          {"multipartSize", "multipartSize(megabytes)"},
      {"destbucket", "destBucket"},           {"srcMigrateFolders", "srcMigrateFolder"},
      {"requestPerSecond", "requestsPerSecond"},
  };
  for (const auto& [key, nearest] : cases) EXPECT_EQ(config::nearest_known_key(key), nearest) << key;
}

// The optional keys here are known and must stay silent; failRetrymode differs from a known key in
// the case of one letter. A top level that is no object has no keys to report.
TEST(ConfigKeys, OnlyKeysTheProgramDoesNotReadAreUnknown) {
  const nlohmann::json conf = {{"srcType", "S3"}, {"metricsAddress", "127.0.0.1:9464"},
                               {"bandwidthLimit(MB/s)", 100}, {"requestsPerSecond", 50},
                               {"failRetrymode", "True"}, {"taskNums", 4}};
  const auto unknown = config::unknown_keys(conf);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].key, "failRetrymode");
  EXPECT_EQ(unknown[0].nearest, "failRetryMode");
  EXPECT_TRUE(config::unknown_keys(nlohmann::json::array({1})).empty());
}

// The keys a run needs, all named at once rather than one refusal at a time.
TEST(ConfigKeys, EveryKeyARunNeedsIsNamedAtOnce) {
  const nlohmann::json endpoints = {{"srcUrl", "u"},  {"srcAccessKey", "a"},  {"srcSecretKey", "s"},
                                    {"srcBucket", "b"}, {"destUrl", "u"},     {"destAccessKey", "a"},
                                    {"destSecretKey", "s"}, {"destBucket", "b"}};
  auto minimal = endpoints;
  minimal.update({{"destPrefix", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 2}, {"threadNums", 4}});
  auto complete = minimal;
  complete.update({{"srcType", "S3"}, {"srcMigrationType", "Bucket"}, {"objectStorageClass", ""}, {"objectAcl", ""},
                   {"migrationBeforeModified", ""}, {"migrationAfterModified", ""}});
  // A retry run asks for the list of failed files and no longer for the six keys that an ordinary
  // run lacks here.
  auto retry = minimal;
  retry["failRetryMode"] = "True";
  // Text for a count, null, and an empty bucket all count as missing. An empty objectAcl does not,
  // as the complete configuration shows.
  auto wrong_types = complete;
  wrong_types["processNums"] = "2";
  wrong_types["objectAcl"] = nullptr;
  wrong_types["srcBucket"] = "";

  using Keys = std::vector<std::string>;
  const Keys fingerprint = {"srcType", "srcMigrationType", "objectStorageClass", "objectAcl",
                            "migrationBeforeModified", "migrationAfterModified"};
  EXPECT_EQ(config::missing_keys(complete), Keys{});
  EXPECT_EQ(config::missing_keys(minimal), fingerprint);
  EXPECT_EQ(config::missing_keys(retry), Keys{"retryFailFiles"});
  // The order is the fixed one of the full list below, not the alphabetical order in which
  // nlohmann keeps an object's keys.
  EXPECT_EQ(config::missing_keys(wrong_types), (Keys{"srcBucket", "processNums", "objectAcl"}));
  Keys everything = {"srcAccessKey", "srcSecretKey", "srcBucket", "srcUrl", "destAccessKey", "destSecretKey",
                     "destBucket", "destUrl", "destPrefix", "multipartSize(megabytes)", "processNums", "threadNums"};
  everything.insert(everything.end(), fingerprint.begin(), fingerprint.end());
  EXPECT_EQ(config::missing_keys(nlohmann::json::object()), everything);
}

}  // namespace
