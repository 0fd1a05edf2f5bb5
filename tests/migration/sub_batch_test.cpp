/*
 * Checks how a number of keys is split into batch sizes for a number of threads, largest batches
 * first.
 */
#include <gtest/gtest.h>

#include "migration/agent.h"

namespace {

std::vector<size_t> repeat(std::initializer_list<std::pair<size_t, size_t>> runs) {
  std::vector<size_t> out;
  for (const auto& [count, size] : runs) out.insert(out.end(), count, size);
  return out;
}

TEST(SubBatchSizes, FollowTheSplitTable) {
  struct Case {
    size_t keys, threads;
    std::vector<size_t> expected;
  };
  // 100 keys on 16 threads give 4 * 7 + 12 * 6; 79 would average below 5, so they become 15 fives
  // and a last 4.
  const std::vector<Case> cases = {
      {1000, 16, repeat({{8, 63}, {8, 62}})},
      {100, 16, repeat({{4, 7}, {12, 6}})},
      {17, 3, {6, 6, 5}},
      {1000, 200, repeat({{200, 5}})},
      {1000, 300, repeat({{200, 5}})},
      {79, 16, repeat({{15, 5}, {1, 4}})},
      {7, 16, {5, 2}},
      {1000, 1, {1000}},
      {0, 16, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sub_batch_sizes(c.keys, c.threads), c.expected) << c.keys << "/" << c.threads;
}

}  // namespace
