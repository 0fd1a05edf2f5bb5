/*
 * Pins the exact text of rounded numbers, sizes, rates and MD5 digests, plus the order in which
 * error entries are kept.
 */
#include "common/utils.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(RoundText, RoundsOnTheExactDoubleTiesToEven) {
  // Ties need an exact binary value: 0.125 is one and goes to the even 0.12, 0.375 to 0.38, while
  // 1.005 is stored slightly below and gives 1.0.
  const std::vector<std::tuple<double, int, std::string>> cases = {
      {1024, 2, "1024.0"},  {1.5, 2, "1.5"},      {117.73756885528564, 2, "117.74"},
      {1.005, 2, "1.0"},    {0.125, 2, "0.12"},   {0.375, 2, "0.38"},
      {0.0123456, 3, "0.012"}, {2.0004, 3, "2.0"}, {0, 3, "0.0"},
  };
  for (const auto& [value, decimals, expected] : cases)
    EXPECT_EQ(round_text(value, decimals), expected) << value << " to " << decimals;
}

TEST(FormatSize, DividesWhileStrictlyAbove1024) {
  // 1048576 / 1024 is 1024, which is not above 1024, so the division stops at KB. PB is the last
  // unit: 1024^6 * 4 stays 4096.0PB.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.0B"},           {1, "1.0B"},         {1024, "1024.0B"},
      {1025, "1.0KB"},       {1536, "1.5KB"},     {1048576, "1024.0KB"},
      {123456789, "117.74MB"}, {1610612736, "1.5GB"}, {1024.0 * 1024 * 1024 * 1024 * 1024 * 1024, "1024.0PB"},
      {1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 4, "4096.0PB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(format_size(bytes), expected) << bytes;
}

TEST(FormatNum, RatesStopAtTerabytes) {
  EXPECT_EQ(format_num(1048576.0), "1024.0KB/s");
  EXPECT_EQ(format_num("1536.0"), "1.5KB/s");
  EXPECT_EQ(format_num("7.000000000000001"), "7.0B/s");
  EXPECT_EQ(format_num(1024.0 * 1024 * 1024 * 1024 * 1024), "1024.0TB/s");
  EXPECT_EQ(format_size("0"), "0.0B");
}

TEST(FormatNum, TextThatIsNoNumberFails) {
  EXPECT_THROW(format_num("abc"), std::invalid_argument);
  EXPECT_THROW(format_size(""), std::invalid_argument);
  // A parser that stops at the first bad character would return 12 here, so the whole text has to
  // be consumed.
  EXPECT_THROW(format_size("12abc"), std::invalid_argument);
}

TEST(RateText, ShortestRoundTripWithPoint) {
  EXPECT_EQ(rate_text(0), "0.0");
  EXPECT_EQ(rate_text(1536), "1536.0");
  EXPECT_EQ(rate_text(7.000000000000001), "7.000000000000001");
}

TEST(ContentMd5, IsBase64OfTheDigest) {
  // The 16 raw digest bytes are encoded, not their 32 hex digits, which would give 44 characters.
  EXPECT_EQ(content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(content_md5("hello"), "XUFAKrxLKna5cZ2REBfFkg==");
}

TEST(ErrorEntries, AppendKeepsOrder) {
  ErrorEntries entries;
  append_error_entries(entries, "a", "x");
  append_error_entries(entries, "b", "y");
  EXPECT_EQ(entries, (ErrorEntries{{"a", "x"}, {"b", "y"}}));
}

}  // namespace
