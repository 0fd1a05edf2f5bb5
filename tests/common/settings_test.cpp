/*
 * Reads integer settings from JSON objects and checks that a default stands in for an absent key,
 * that values in range come back, and that the rest are refused with std::invalid_argument.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;

// The count read under "threadNums", or the error text.
std::string read_count(const json& conf) {
  try {
    return std::to_string(settings::positive_int_or(conf, "threadNums", 16));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(Settings, CountsMustFitAnInt) {
  const std::string refused =
      "The threadNums parameter is invalid. The value must be an integer from 1 to 2147483647";
  struct Case {
    const char* name;
    json conf;
    std::string expected;
  };
  // The row 4294967312 is 2^32 + 16: cut to 32 bits it would read as 16, the default, so a range
  // check made after narrowing would let it through.
  const Case cases[] = {
      {"absent", json::object(), "16"},
      {"one", {{"threadNums", 1}}, "1"},
      {"int max", {{"threadNums", 2147483647}}, "2147483647"},
      {"int max + 1", {{"threadNums", int64_t{2147483648}}}, refused},
      {"2^32 + 16", {{"threadNums", int64_t{4294967312}}}, refused},
      {"largest unsigned", {{"threadNums", std::numeric_limits<uint64_t>::max()}}, refused},
      {"zero", {{"threadNums", 0}}, refused},
      {"negative", {{"threadNums", -4}}, refused},
      {"float", {{"threadNums", 4.0}}, refused},
      {"text", {{"threadNums", "4"}}, refused},
      {"null", {{"threadNums", nullptr}}, refused},
  };
  for (const auto& c : cases) EXPECT_EQ(read_count(c.conf), c.expected) << c.name;
}

TEST(Settings, WideCountsRefuseUnsignedValuesPastInt64) {
  const json conf = {{"taskNums", std::numeric_limits<uint64_t>::max()}};
  // 2^64 - 1 reinterpreted as int64_t is -1, and the 2^40 below lies far past int yet is accepted,
  // so this reader's limit is that of int64_t.
  EXPECT_THROW(settings::positive_integer_or(conf, "taskNums", 1), std::invalid_argument);
  EXPECT_EQ(settings::positive_integer_or(json{{"taskNums", int64_t{1} << 40}}, "taskNums", 1), int64_t{1} << 40);
}

}  // namespace
