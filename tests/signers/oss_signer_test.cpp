/*
 * Checks both OSS signature versions against reference signatures made by the official SDK.
 * Hand-written cases then cover the parts around them: the V1 resource, the region read from an
 * endpoint, and the date formats of the two versions.
 */
#include "backend/oss/oss_signer.h"

#include <gtest/gtest.h>

#include "backend/v4_signing_key.h"
#include "signer_vectors.h"

namespace {

TEST(OssSigner, V1MatchesTheSdk) {
  for (const auto& v : signer_vectors::of("oss_v1")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const signing::Request request = signer_vectors::request(v);
    // Comparing the string to sign first shows whether a wrong authorization comes from the string
    // or from the step that signs it.
    EXPECT_EQ(oss_signer::string_to_sign_v1(request), v.at("string_to_sign").get<std::string>());
    EXPECT_EQ(oss_signer::authorization_v1(request, signer_vectors::credentials()),
              v.at("authorization").get<std::string>());
  }
}

TEST(OssSigner, V4MatchesTheSdk) {
  for (const auto& v : signer_vectors::of("oss_v4")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    // A key kept for another scheme with the same secret, day and region
    // must not stand in for OSS's.
    const signing::Request request = signer_vectors::request(v);
    // The day is the first eight characters of the date header, as in 20240501 from
    // 20240501T102030Z.
    const std::string day = signing::header_value(request.headers, "x-oss-date").value_or("").substr(0, 8);
    // The returned key is dropped; the call matters only for what it might leave behind for
    // authorization_v4 below.
    signing::v4_signing_key("AWS4", signer_vectors::credentials().secret_key, day, v.at("region").get<std::string>(),
                            "oss", "aliyun_v4_request");
    EXPECT_EQ(oss_signer::authorization_v4(signer_vectors::request(v), signer_vectors::credentials(),
                                           v.at("region").get<std::string>(),
                                           v.at("additional_headers").get<std::vector<std::string>>()),
              v.at("authorization").get<std::string>());
  }
}

TEST(OssSigner, V1SignsOnlyTheSubresources) {
  const signing::Request request{
      "GET", "b", "a b", {{"prefix", "x"}, {"uploadId", "u"}, {"acl", ""}, {"marker", "m"}}, {}};
  // prefix and marker are ordinary parameters and stay unsigned. Unlike the OBS resource, the key
  // keeps its plain space here.
  EXPECT_EQ(oss_signer::canonical_resource_v1(request), "/b/a b?acl&uploadId=u");
  EXPECT_EQ(oss_signer::canonical_resource_v1({"GET", "b", "", {}, {}}), "/b/");
}

TEST(OssSigner, RegionComesFromTheEndpointHost) {
  // The scheme, port, bucket label, -internal suffix and letter case must not affect the region.
  // Accelerate and rg-china-mainland hosts look like regional ones but name no single region, so
  // they give nullopt, as do hosts outside aliyuncs.com.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"oss-cn-hangzhou.aliyuncs.com", "cn-hangzhou"},
      {"oss-cn-hangzhou-internal.aliyuncs.com", "cn-hangzhou"},
      {"https://oss-ap-southeast-1.aliyuncs.com:443", "ap-southeast-1"},
      {"http://bucket.OSS-us-west-1.aliyuncs.com/", "us-west-1"},
      {"cn-beijing.oss.aliyuncs.com", "cn-beijing"},
      {"oss-accelerate.aliyuncs.com", std::nullopt},
      {"oss-rg-china-mainland.aliyuncs.com", std::nullopt},
      {"127.0.0.1:9000", std::nullopt},
      {"localhost", std::nullopt},
      {"oss.example.com", std::nullopt},
      {"aliyuncs.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [endpoint, region] : cases)
    EXPECT_EQ(oss_signer::region_from_endpoint(endpoint), region) << endpoint;
}

TEST(OssSigner, Dates) {
  // Both formats show the same second in UTC, so the result must not depend on the machine's time
  // zone.
  EXPECT_EQ(oss_signer::v1_date(1714558830), "Wed, 01 May 2024 10:20:30 GMT");
  EXPECT_EQ(oss_signer::v4_date(1714558830), "20240501T102030Z");
}

}  // namespace
