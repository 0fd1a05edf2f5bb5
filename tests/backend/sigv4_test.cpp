#include "backend/s3/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/run_binary.h"

namespace {

struct SignCase {
  std::string method;
  std::string key;  // object key, raw; empty for bucket calls
  sigv4::Pairs query;
  sigv4::Pairs headers;
  std::string payload_hash;
  std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  std::string region = "us-east-1";
  std::string date = "20240501T102030Z";
};

const char* kHost = "127.0.0.1:18000";

std::string canonical_uri(const std::string& key) {
  return "/bucket" + (key.empty() ? std::string() : "/" + sigv4::uri_encode(key, true));
}

// Our signature of `c`, and the request as botocore sees it.
std::string our_authorization(const SignCase& c) {
  sigv4::Request r{c.method, canonical_uri(c.key), c.query, c.headers, c.payload_hash};
  r.headers.emplace_back("host", kHost);
  r.headers.emplace_back("x-amz-date", c.date);
  r.headers.emplace_back("x-amz-content-sha256", c.payload_hash);
  return sigv4::authorization(r, {"AKIDEXAMPLE", c.secret}, c.date, c.region);
}

nlohmann::json as_botocore_input(const SignCase& c) {
  const std::string query = sigv4::canonical_query(c.query);
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : c.headers) headers[k] = v;
  headers["x-amz-content-sha256"] = c.payload_hash;
  return {{"method", c.method},
          {"url", std::string("http://") + kHost + canonical_uri(c.key) + (query.empty() ? "" : "?" + query)},
          {"headers", headers},
          {"payload_hash", c.payload_hash},
          {"date", c.date},
          {"region", c.region},
          {"access_key", "AKIDEXAMPLE"},
          {"secret_key", c.secret}};
}

// botocore's Authorization for each case.
std::vector<std::string> botocore_authorizations(const std::vector<SignCase>& cases) {
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) input.push_back(as_botocore_input(c));
  const auto dir = make_temp_dir();
  std::ofstream(dir / "in.json") << input.dump();
  const std::string command = std::string("/usr/bin/python3 ") + VANTU_SOURCE_DIR +
                              "/tests/support/botocore_sign.py < " + (dir / "in.json").string() + " > " +
                              (dir / "out.json").string();
  const int rc = std::system(command.c_str());
  const std::string out = rc == 0 ? read_file(dir / "out.json") : "[]";
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << "botocore signer failed";
  return nlohmann::json::parse(out).get<std::vector<std::string>>();
}

TEST(SigV4, MatchesBotocoreForTrickyKeysAndHeaders) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  const std::string empty_hash = sigv4::sha256_hex("");
  const std::vector<SignCase> cases = {
      {"GET", "plain.txt", {}, {}, sigv4::UNSIGNED_PAYLOAD},
      {"GET", "dir/with space+plus%percent?q#hash/", {}, {{"Range", "bytes=0-99"}}, sigv4::UNSIGNED_PAYLOAD},
      {"HEAD", "ключ/日本語 ~tilde", {}, {}, empty_hash},
      {"GET", "", {{"marker", "a b+c/ü"}, {"max-keys", "1000"}, {"prefix", ""}, {"encoding-type", "url"}}, {},
       empty_hash},
      {"GET", "k", {{"acl", ""}}, {}, sigv4::UNSIGNED_PAYLOAD},
      {"PUT",
       "multi//slash/./dot",
       {{"partNumber", "3"}, {"uploadId", "2~abc_DEF-1"}},
       {{"Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="}},
       sigv4::UNSIGNED_PAYLOAD},
      {"PUT",
       "meta",
       {},
       {{"x-amz-meta-color", "  blue   sky "},
        {"x-amz-tagging", "a=1&b=x%20y"},
        {"x-amz-acl", "public-read"},
        {"x-amz-storage-class", "STANDARD_IA"},
        {"Content-Type", "text/plain"}},
       sigv4::UNSIGNED_PAYLOAD},
  };
  const auto expected = botocore_authorizations(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(our_authorization(cases[i]), expected[i]) << "case " << i << " key " << cases[i].key;
}

// One thread signs for several accounts, regions and days in turn (a source
// and a destination, a run across midnight); each signature must use the key
// of its own secret, region and day, however the derived keys are kept.
TEST(SigV4, EachAccountRegionAndDaySignsWithItsOwnKey) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  std::vector<SignCase> kinds;
  for (const char* secret : {"source-secret", "destination-secret", "third-secret"})
    for (const char* region : {"us-east-1", "eu-west-3"})
      for (const char* date : {"20240501T235959Z", "20240502T000001Z"})
        kinds.push_back({"GET", "k", {}, {}, sigv4::UNSIGNED_PAYLOAD, secret, region, date});
  const auto expected = botocore_authorizations(kinds);
  ASSERT_EQ(expected.size(), kinds.size());
  // Twice round all twelve, then back and forth between two.
  std::vector<size_t> order;
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < kinds.size(); ++i) order.push_back(i);
  for (int i = 0; i < 6; ++i) order.push_back(i % 2 == 0 ? 0 : 5);
  for (size_t i : order) EXPECT_EQ(our_authorization(kinds[i]), expected[i]) << "kind " << i;
}

// What botocore cannot be asked (it takes headers as a map): a name sent more
// than once, in any case, keeps its values in the order sent, joined by ",";
// values are trimmed and inner blanks folded; names sort by their lower case.
TEST(SigV4, RepeatedNamesJoinTheirValuesInTheOrderSent) {
  struct Case {
    sigv4::Pairs headers;
    std::string canonical_headers;
    std::string signed_headers;
  };
  // Fewer headers after more: nothing the thread keeps between calls may
  // leak into the next request.
  const std::vector<Case> cases = {
      {{{"zz", "z"}, {"Host", "h:1"}, {"a-", "x"}, {"a", "y"}}, "a:y\na-:x\nhost:h:1\nzz:z\n", "a;a-;host;zz"},
      {{{"X-B", "2"}, {"x-a", " 1 "}, {"x-b", "\t3  and   4 "}}, "x-a:1\nx-b:2,3 and 4\n", "x-a;x-b"},
      {{{"x-e", ""}, {"X-E", "later"}, {"x-e", ""}}, "x-e:later,\n", "x-e"},
      {{{"Only", " one "}}, "only:one\n", "only"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      std::string signed_headers;
      const std::string canonical =
          sigv4::canonical_request(sigv4::Request{"GET", "/b/k", {}, c.headers, "UNSIGNED-PAYLOAD"}, &signed_headers);
      EXPECT_EQ(canonical, "GET\n/b/k\n\n" + c.canonical_headers + "\n" + c.signed_headers + "\nUNSIGNED-PAYLOAD");
      EXPECT_EQ(signed_headers, c.signed_headers);
    }
  }
}

TEST(SigV4, UriEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(sigv4::uri_encode("a b+c/d~e_f.g-h", true), "a%20b%2Bc/d~e_f.g-h");
  EXPECT_EQ(sigv4::uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(sigv4::uri_encode("ü", true), "%C3%BC");
}

}  // namespace
