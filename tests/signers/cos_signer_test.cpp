/*
 * Compares COS authorizations with reference signatures made by the official SDK, then pins the
 * intermediate strings with a hand-written request.
 */
#include "backend/cos/cos_signer.h"

#include <gtest/gtest.h>

#include "signer_vectors.h"

namespace {

TEST(CosSigner, MatchesTheSdk) {
  for (const auto& v : signer_vectors::of("cos")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    EXPECT_EQ(cos_signer::authorization(signer_vectors::request(v), signer_vectors::credentials(),
                                        v.at("key_time").get<std::string>(), v.at("pathname").get<std::string>()),
              v.at("authorization").get<std::string>());
  }
}

TEST(CosSigner, FormatStringListsEncodedLowerCaseNames) {
  const signing::Request request{"PUT",
                                 "b-125",
                                 "dir/a b",
                                 {{"uploadId", "x/y"}, {"partNumber", "1"}},
                                 {{"Host", "h"}, {"X-Cos-Meta-A", "1 2"}, {"User-Agent", "u"}, {"Range", ""}}};
  // Names are lower-cased and sorted, so partNumber moves ahead of uploadId, and x/y is encoded as
  // x%2Fy. User-Agent and the valueless Range are left out, while the path keeps its plain space.
  EXPECT_EQ(cos_signer::format_string(request, "/dir/a b"),
            "put\n/dir/a b\npartnumber=1&uploadid=x%2Fy\nhost=h&x-cos-meta-a=1%202\n");
  EXPECT_EQ(cos_signer::header_list(request), "host;x-cos-meta-a");
  EXPECT_EQ(cos_signer::url_param_list(request), "partnumber;uploadid");
  EXPECT_EQ(cos_signer::key_time(1714558830, 1714559730), "1714558830;1714559730");
}

}  // namespace
