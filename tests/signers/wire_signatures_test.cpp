// The loopback services check signatures with signing code of the tests'
// own (tests/support/*_wire_signature.h), apart from the client's signers:
// it must accept every signature that the services' official SDKs make, and
// refuse each once the request went to another path.
#include <gtest/gtest.h>

#include "signer_vectors.h"
#include "support/cos_wire_signature.h"
#include "support/obs_wire_signature.h"
#include "support/oss_wire_signature.h"

namespace {

std::string text(const nlohmann::json& v, const char* name) { return v.at(name).get<std::string>(); }

// Rebuilds a vector as the request a server would have received. The OBS test uses the same type.
oss_wire::Arrived arrived(const nlohmann::json& v) {
  return {text(v, "method"), text(v, "bucket"), text(v, "key"), signer_vectors::pairs(v.at("query")),
          signer_vectors::pairs(v.at("headers"))};
}

// credentials() returns a temporary, so the static copy keeps the string alive behind the returned
// reference.
const std::string& access_key() {
  static const std::string key = signer_vectors::credentials().access_key;
  return key;
}
const std::string& secret_key() {
  static const std::string key = signer_vectors::credentials().secret_key;
  return key;
}

TEST(WireSignatures, CosAcceptsTheSdksSignaturesForTheirPathOnly) {
  // Stored signatures are valid only within their own key time, so a fixed moment is passed here,
  // where the loopback COS server passes the current clock.
  const long long within_key_time = 1714559000;
  for (const auto& v : signer_vectors::of("cos")) {
    SCOPED_TRACE(text(v, "name"));
    const auto check = [&](const std::string& path) {
      return cos_wire::verifies(text(v, "authorization"), access_key(), secret_key(), text(v, "method"), path,
                                signer_vectors::pairs(v.at("query")), signer_vectors::pairs(v.at("headers")),
                                within_key_time);
    };
    EXPECT_TRUE(check(text(v, "pathname")));
    EXPECT_FALSE(check(text(v, "pathname") + "x"));
    // Putting the bucket in front of the signed path must also break the signature: one made for a
    // virtual-host path does not hold for the path-style form.
    EXPECT_FALSE(check("/" + text(v, "bucket") + text(v, "pathname")));
  }
}

TEST(WireSignatures, OssV1AndV4AcceptTheSdksSignaturesForTheirResourceOnly) {
  for (const char* kind : {"oss_v1", "oss_v4"}) {
    for (const auto& v : signer_vectors::of(kind)) {
      SCOPED_TRACE(std::string(kind) + " " + text(v, "name"));
      // at() throws on a missing name, so the region is looked up only in vectors that carry one.
      const std::string region = v.contains("region") ? text(v, "region") : "";
      oss_wire::Arrived request = arrived(v);
      EXPECT_TRUE(oss_wire::verifies(text(v, "authorization"), request, access_key(), secret_key(), region));
      // Only the key changes while the authorization stays the same. As the call above accepted
      // it, a refusal now must come from the key being part of what is signed.
      request.key += "x";
      EXPECT_FALSE(oss_wire::verifies(text(v, "authorization"), request, access_key(), secret_key(), region));
    }
  }
}

TEST(WireSignatures, ObsAcceptsTheSdksSignaturesForTheirResourceOnly) {
  for (const auto& v : signer_vectors::of("obs")) {
    SCOPED_TRACE(text(v, "name"));
    oss_wire::Arrived request = arrived(v);
    EXPECT_TRUE(obs_wire::verifies(text(v, "authorization"), request, access_key(), secret_key()));
    request.key += "x";
    // The verifier takes no region, unlike the OSS one; the method, bucket, key, query and headers
    // in the request are all it gets besides the key pair.
    EXPECT_FALSE(obs_wire::verifies(text(v, "authorization"), request, access_key(), secret_key()));
  }
}

}  // namespace
