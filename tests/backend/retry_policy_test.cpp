// The client's waits between requests, computed from an injected random
// draw and clock: nothing here sleeps.
#include <gtest/gtest.h>

#include "backend/retry_policy.h"

namespace {

TEST(RetryPolicy, FullJitterDoublesUpToTheCapAndRetryAfterIsAFloor) {
  const retry::Backoff b;  // 0.1 s doubling up to 20 s; Retry-After at most 120 s
  struct Case {
    int retry;
    double unit;
    std::optional<double> retry_after;
    double expected;
  };
  const std::vector<Case> cases = {
      {0, 0.5, std::nullopt, 0.05},  {0, 0.0, std::nullopt, 0.0},  {3, 1.0, std::nullopt, 0.8},
      {7, 0.5, std::nullopt, 6.4},   {8, 1.0, std::nullopt, 20.0}, {10000, 0.25, std::nullopt, 5.0},
      {-1, 1.0, std::nullopt, 0.1},  {0, 0.5, 7.0, 7.0},           {9, 1.0, 7.0, 20.0},
      {0, 0.0, 1e9, 120.0},          {2, 0.5, 0.0, 0.2},           {0, 0.0, -3.0, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(retry::wait_seconds(b, c.retry, c.unit, c.retry_after), c.expected)
        << "retry " << c.retry << ", unit " << c.unit << ", retry-after " << c.retry_after.value_or(-1);
}

TEST(RetryPolicy, RetryAfterReadsDeltaSecondsAndHttpDates) {
  const std::time_t now = 1714558830;  // Wed, 01 May 2024 10:20:30 GMT
  struct Case {
    const char* value;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"7", 7.0},
      {" 12 ", 12.0},
      {"0", 0.0},
      {"99999999999999999999", 1e9},
      {"Wed, 01 May 2024 10:21:00 GMT", 30.0},
      {"Wed, 01 May 2024 10:20:30 GMT", 0.0},
      {"Tue, 30 Apr 2024 10:20:30 GMT", 0.0},  // already past
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry::retry_after_seconds(c.value, now), c.expected) << "'" << c.value << "'";
}

// Half a minute of throttling on one request (a listing page, say) must not
// use up the client's retries even when every draw is the median one.
TEST(RetryPolicy, OverloadRetriesOutlastHalfAMinuteOfThrottling) {
  const retry::Backoff b;
  double waited = 0;
  for (int r = 0; r < retry::CLIENT_RETRIES_WHEN_OVERLOADED; ++r) waited += retry::wait_seconds(b, r, 0.5, std::nullopt);
  EXPECT_GT(waited, 30.0);
  EXPECT_LT(waited, 600.0);  // a dead service still fails the request within minutes
}

}  // namespace
