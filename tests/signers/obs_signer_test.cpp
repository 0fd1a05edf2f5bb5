/*
 * Compares OBS authorizations with reference signatures made by the official SDK, then checks the
 * resource and header rules on hand-written requests.
 */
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
  // The marker is no subresource and drops out; the rest are sorted, and acl, having no value,
  // gets no equals sign. The key is encoded with its slash kept, but u/v stays raw.
  EXPECT_EQ(obs_signer::canonical_resource(request), "/b/a%20b/%C3%BC?acl&partNumber=2&uploadId=u/v");
  EXPECT_EQ(obs_signer::canonical_resource({"HEAD", "b", "", {}, {}}), "/b/");
}

// Rules of the service that the SDK's requests never exercise: they carry
// Date only, and x-obs- headers that are single and already trimmed.
TEST(ObsSigner, ObsDateReplacesDateAndRepeatedHeadersJoin) {
  const signing::Request request{"PUT",
                                 "b",
                                 "k",
                                 {},
                                 {{"Date", "Wed, 01 May 2024 10:20:30 GMT"},
                                  {"X-Obs-Date", "Wed, 01 May 2024 10:20:31 GMT"},
                                  {"x-obs-meta-name", " name1 "},
                                  {"x-obs-meta-name", "name2\t"},
                                  {"x-obs-acl", " private"}}};
  // The Date line is left blank because x-obs-date is signed among the headers instead. Names are
  // lower-cased and sorted, values lose surrounding spaces and tabs, and the two name headers join
  // with a comma in the order given.
  EXPECT_EQ(obs_signer::string_to_sign(request),
            "PUT\n\n\n\nx-obs-acl:private\nx-obs-date:Wed, 01 May 2024 10:20:31 GMT\nx-obs-meta-name:name1,name2\n/b/k");
}

}  // namespace
