// When the tag count of a head stands in for reading an object's tags.
#include "migration/tag_count_trust.h"

#include <gtest/gtest.h>

namespace {

TEST(TagCountTrust, ACountDecidesAloneAMissingOneOnlyOnceLearnt) {
  TagCountTrust trust;
  EXPECT_TRUE(trust.must_read(3));
  EXPECT_FALSE(trust.must_read(0));
  EXPECT_TRUE(trust.must_read(std::nullopt)) << "nothing learnt yet";
  trust.learn(2, true, true);  // a counted object teaches nothing about missing counts
  EXPECT_TRUE(trust.must_read(std::nullopt));

  trust.learn(std::nullopt, true, false);
  int reads = 0;
  for (uint64_t i = 0; i < 2 * TagCountTrust::SAMPLE_EVERY; ++i) reads += trust.must_read(std::nullopt);
  EXPECT_EQ(reads, 2) << "one in SAMPLE_EVERY is still read";
  EXPECT_TRUE(trust.must_read(1));
}

TEST(TagCountTrust, AFailedReadOrTagsWithoutACountWithdrawItForGood) {
  struct Case {
    bool read_ok;
    bool found_tags;
  };
  for (const auto& [read_ok, found_tags] : {Case{false, false}, Case{true, true}}) {
    TagCountTrust trust;
    trust.learn(std::nullopt, true, false);
    EXPECT_TRUE(trust.trusted());
    trust.learn(std::nullopt, read_ok, found_tags);
    EXPECT_FALSE(trust.trusted());
    trust.learn(std::nullopt, true, false);
    EXPECT_FALSE(trust.trusted()) << "withdrawn is final";
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(trust.must_read(std::nullopt));
  }
  TagCountTrust refused;  // a run that cannot read tags never trusts
  refused.learn(std::nullopt, false, false);
  refused.learn(std::nullopt, true, false);
  EXPECT_FALSE(refused.trusted());
}

}  // namespace
