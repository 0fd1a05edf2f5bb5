#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "backend/s3/nuv_service.h"
#include "support/rgw_env.h"
#include "support/run_binary.h"

// A fresh source and destination bucket of the local RADOS Gateway for each
// test, each with a store object (our S3 writer pointed at the gateway
// itself) to seed or read it.
class RgwBucketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto loaded = RgwEnv::load();
    if (!loaded) GTEST_SKIP() << "no local RGW (the ctest fixture boots one)";
    env = *loaded;
    std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    // A parameterized suite's name holds a "/": bucket names take letters, digits and "-".
    std::transform(suite.begin(), suite.end(), suite.begin(),
                   [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : '-'; });
    const std::string tag = suite.substr(0, 20) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_);
    src_bucket = "src-" + tag;
    dest_bucket = "dst-" + tag;
    for (const auto& b : {src_bucket, dest_bucket})
      ASSERT_TRUE(aws_cli(env, env.rgw_url, "s3api create-bucket --bucket " + b)) << "create-bucket " << b;
    source_store = store_for(src_bucket);
    dest_store = store_for(dest_bucket);
  }

  std::unique_ptr<NUV_Service> store_for(const std::string& bucket) const {
    auto store = std::make_unique<NUV_Service>(env.access_key, env.secret_key, bucket, env.rgw_url);
    store->_create_client();
    return store;
  }

  RgwEnv env;
  std::string src_bucket, dest_bucket;
  std::unique_ptr<NUV_Service> source_store, dest_store;

 private:
  static inline int serial_ = 0;
};

// The same, with a fresh working directory `dir` for the runs of each test,
// removed afterwards.
class RgwBucketPairInDir : public RgwBucketPair {
 protected:
  void SetUp() override {
    RgwBucketPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir = make_temp_dir();
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
};
