// The live line on a narrow terminal: whole fields, the least telling
// dropped first.
#include <gtest/gtest.h>

#include "cli/fitted_line.h"

namespace {

TEST(FittedLine, DropsWholeFieldsByPriorityAndKeepsTheirOrder) {
  // A lower number claims room first, while list order sets the place in the line.
  const std::vector<LineField> fields = {
      {"42%", 0}, {"ETA 1m20s", 1}, {"finished 1260, failed 0", 2}, {"read 1.2MB/s, written 1.2MB/s", 3},
      {"last minute: 3 retries, 0 throttled", 2}, {"ignored 0", 5}};
  struct Case {
    size_t width;
    std::string line;
  };
  // Widths sit on the edges, counting 3 for each separator: the two rank 2 fields end at exactly
  // 79, so at 78 the retries give way to the speeds, 73 in all. At 40 the 41-wide line fails, yet
  // the short rank 5 field still gets in, at 27.
  const Case cases[] = {
      {0, "42% | ETA 1m20s | finished 1260, failed 0 | read 1.2MB/s, written 1.2MB/s | last minute: 3 retries, 0 "
          "throttled | ignored 0"},
      {79, "42% | ETA 1m20s | finished 1260, failed 0 | last minute: 3 retries, 0 throttled"},
      {78, "42% | ETA 1m20s | finished 1260, failed 0 | read 1.2MB/s, written 1.2MB/s"},
      {41, "42% | ETA 1m20s | finished 1260, failed 0"},
      {40, "42% | ETA 1m20s | ignored 0"},
      {3, "42%"},
      {2, ""},
  };
  for (const auto& c : cases) {
    const std::string line = fitted_line(fields, c.width);
    EXPECT_EQ(line, c.line) << c.width;
    // Width 0 means no limit, so the length bound holds only for the others.
    if (c.width > 0) {
      EXPECT_LE(line.size(), c.width);
    }
  }
}

}  // namespace
