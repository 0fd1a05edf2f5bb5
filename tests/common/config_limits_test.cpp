/*
 * Checks the optional keys that control a run: the metrics address, the bandwidth and request
 * limits, and the lowest read rate. The same limits can come from migration.conf or from a limits
 * file read on top of it, and the two differ on zero: the configuration refuses it, while the
 * limits file uses it to lift a limit.
 */
#include "common/config_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config.h"

namespace {

using nlohmann::json;

// Leaves out every key under test, so whatever a row reports comes from the one key it sets.
json valid_config() {
  return json{{"srcUrl", "http://src"}, {"srcAccessKey", "a"}, {"srcSecretKey", "s"}, {"srcBucket", "b"},
              {"destUrl", "http://nuv"}, {"destAccessKey", "a"}, {"destSecretKey", "s"}, {"destBucket", "d"},
              {"destPrefix", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 1}, {"threadNums", 1}};
}

TEST(RunControlKeys, ValidationRefusesValuesThatCannotWork) {
  const std::string address_message =
      "The metricsAddress parameter is invalid. The value must be a text host:port, such as 127.0.0.1:9464";
  const std::string bandwidth_message =
      "The bandwidthLimit(MB/s) parameter is invalid. The value must be a number greater than 0";
  const std::string requests_message =
      "The requestsPerSecond parameter is invalid. The value must be a number greater than 0";
  const std::string read_rate_message =
      "The minReadRate(KB/s) parameter is invalid. The value must be a number greater than 0";
  struct Case {
    const char* key;
    json value;
    std::string message;  // empty: accepted
  };
  // Ports run from 1 to 65535, so 0 and 65536 are refused. An IPv6 host needs brackets, since in
  // "::1:9464" nothing tells the port from the address. Null counts as not set, whereas false is a
  // value of the wrong type.
  const std::vector<Case> cases = {
      {"metricsAddress", "127.0.0.1:9464", ""},
      {"metricsAddress", "[::1]:9464", ""},
      {"metricsAddress", ":9464", ""},
      {"metricsAddress", "metrics.internal:9464", ""},
      {"metricsAddress", nullptr, ""},
      {"metricsAddress", "127.0.0.1", address_message},
      {"metricsAddress", "127.0.0.1:0", address_message},
      {"metricsAddress", "127.0.0.1:65536", address_message},
      {"metricsAddress", "::1:9464", address_message},
      {"metricsAddress", 9464, address_message},
      {"bandwidthLimit(MB/s)", 0.5, ""},
      {"bandwidthLimit(MB/s)", 100, ""},
      {"bandwidthLimit(MB/s)", 0, bandwidth_message},
      {"bandwidthLimit(MB/s)", -3, bandwidth_message},
      {"bandwidthLimit(MB/s)", "50", bandwidth_message},
      {"requestsPerSecond", 200, ""},
      {"requestsPerSecond", false, requests_message},
      {"minReadRate(KB/s)", 0.5, ""},
      {"minReadRate(KB/s)", 0, read_rate_message},
      {"minReadRate(KB/s)", "1", read_rate_message},
  };
  for (const auto& c : cases) {
    json conf = valid_config();
    conf[c.key] = c.value;
    const auto [ok, message] = config::check_param_in_config(conf);
    EXPECT_EQ(ok, c.message.empty()) << c.key << " = " << c.value.dump();
    EXPECT_EQ(message, c.message.empty() ? "Success" : c.message) << c.key << " = " << c.value.dump();
  }
}

TEST(RunControlKeys, TheReadFloorIsInBytesPerSecondWithADefault) {
  // The key is in units of 1024 bytes and the default is one unit. So 0.5 gives 512 and 64 gives
  // 65536, while 0.0001 would come to about 0.1 and is raised to 1 to keep the floor above zero.
  EXPECT_EQ(config::min_read_rate_of(json::object()), 1024);
  EXPECT_EQ(config::min_read_rate_of(json{{"minReadRate(KB/s)", nullptr}}), 1024);
  EXPECT_EQ(config::min_read_rate_of(json{{"minReadRate(KB/s)", 0.5}}), 512);
  EXPECT_EQ(config::min_read_rate_of(json{{"minReadRate(KB/s)", 64}}), 65536);
  EXPECT_EQ(config::min_read_rate_of(json{{"minReadRate(KB/s)", 0.0001}}), 1);
}

TEST(RunControlKeys, AddressesWithoutAHostStayOnLoopback) {
  // No host means the loopback address, so the metrics are not offered to the network unless a
  // host is written out.
  const auto plain = config::parse_listen_address(":9464");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 9464);
  // The brackets are syntax and are not part of the host handed on.
  const auto v6 = config::parse_listen_address("[::]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::");
  EXPECT_EQ(v6->port, 80);
}

TEST(RunControlKeys, TheLimitsFileReplacesLiftsOrKeepsEachLimit) {
  // 50 MB/s and 200 requests per second. An absent or null key keeps its limit, a positive number
  // replaces it and 0 removes it; a limit can also be added where there was none.
  const config::Limits base{50.0, 200.0};
  EXPECT_EQ(config::limits_with_overrides(base, json::object()), base);
  EXPECT_EQ(config::limits_with_overrides(base, json{{"bandwidthLimit(MB/s)", 10}}), (config::Limits{10.0, 200.0}));
  EXPECT_EQ(config::limits_with_overrides(base, json{{"requestsPerSecond", 0}}), (config::Limits{50.0, std::nullopt}));
  EXPECT_EQ(config::limits_with_overrides(base, json{{"requestsPerSecond", nullptr}}), base);
  EXPECT_EQ(config::limits_with_overrides({}, json{{"requestsPerSecond", 5}}), (config::Limits{std::nullopt, 5.0}));
  // A negative number, a text or a top level that is no object throws instead of being ignored.
  EXPECT_THROW(config::limits_with_overrides(base, json{{"requestsPerSecond", -1}}), std::invalid_argument);
  EXPECT_THROW(config::limits_with_overrides(base, json{{"bandwidthLimit(MB/s)", "fast"}}), std::invalid_argument);
  EXPECT_THROW(config::limits_with_overrides(base, json::array()), std::invalid_argument);
}

}  // namespace
