#include "backend/obs/obs_signer.h"

#include <gtest/gtest.h>

#include "signer_vectors.h"

namespace {

TEST(ObsSigner, MatchesTheSdk) {
  for (const auto& v : signer_vectors::of("obs")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    EXPECT_EQ(obs_signer::authorization(signer_vectors::request(v), signer_vectors::credentials()),
              v.at("authorization").get<std::string>());
  }
}

TEST(ObsSigner, ResourceIsEncodedWithRawSubresources) {
  const signing::Request request{
      "GET", "b", "a b/ü", {{"marker", "m"}, {"partNumber", "2"}, {"uploadId", "u/v"}, {"acl", ""}}, {}};
  EXPECT_EQ(obs_signer::canonical_resource(request), "/b/a%20b/%C3%BC?acl&partNumber=2&uploadId=u/v");
  EXPECT_EQ(obs_signer::canonical_resource({"HEAD", "b", "", {}, {}}), "/b/");
}

}  // namespace
