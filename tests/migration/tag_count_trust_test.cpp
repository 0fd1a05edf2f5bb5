// When the tag count of a head stands in for reading an object's tags.
#include "migration/tag_count_trust.h"

#include <gtest/gtest.h>

namespace {

using Answer = TagCountTrust::Answer;

TEST(TagCountTrust, OnlyAnExplicitZeroSkipsTheReadUntilTheServerProvesItSendsCounts) {
  TagCountTrust trust;
  EXPECT_TRUE(trust.must_read(3, Answer::Get));
  EXPECT_FALSE(trust.must_read(0, Answer::Get));
  // Untagged objects without a count prove nothing, however many there are:
  // a server that never sends the count answers them alike.
  for (int i = 0; i < 100; ++i) trust.learn(std::nullopt, Answer::Get, true, false);
  EXPECT_TRUE(trust.must_read(std::nullopt, Answer::Get));

  trust.learn(2, Answer::Get, true, true);  // a tagged object answered with its count
  EXPECT_TRUE(trust.trusted(Answer::Get));
  EXPECT_FALSE(trust.trusted(Answer::Head)) << "a GET proves nothing about HEAD answers";
  EXPECT_TRUE(trust.must_read(std::nullopt, Answer::Head));
  int reads = 0;
  for (uint64_t i = 0; i < 2 * TagCountTrust::SAMPLE_EVERY; ++i) reads += trust.must_read(std::nullopt, Answer::Get);
  EXPECT_EQ(reads, 2) << "one in SAMPLE_EVERY is still read";
  EXPECT_TRUE(trust.must_read(1, Answer::Get));
}

TEST(TagCountTrust, TagsFoundWithoutACountWithdrawTheTrustForGood) {
  TagCountTrust trust;
  trust.learn(1, Answer::Head, true, true);
  ASSERT_TRUE(trust.trusted(Answer::Head));
  trust.learn(std::nullopt, Answer::Head, false, false);
  EXPECT_TRUE(trust.trusted(Answer::Head)) << "a failed read says nothing about counts";
  trust.learn(std::nullopt, Answer::Head, true, true);
  EXPECT_FALSE(trust.trusted(Answer::Head));
  trust.learn(4, Answer::Head, true, true);
  EXPECT_FALSE(trust.trusted(Answer::Head)) << "withdrawn is final";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(trust.must_read(std::nullopt, Answer::Head));
}

}  // namespace
