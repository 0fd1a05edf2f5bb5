#include "migration/token_bucket.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "migration/counter.h"
#include "migration/run_traffic.h"

namespace {

constexpr int64_t kSecond = 1000000000;

// Initialised in place: its mutex must not be copied once set up.
struct Bucket : SharedTokenBucket {
  Bucket() { init(); }
};

TEST(SharedTokenBucket, WaitsPayForWhatWasTakenBeyondTheRate) {
  Bucket b;
  b.set_rate(8, 0);  // 8 tokens a second (waits in exact eighths), starting empty
  struct Step {
    const char* what;
    double tokens;
    int64_t now;
    int64_t wait;
  };
  const std::vector<Step> steps = {
      {"an empty bucket makes the first taker wait for its token", 1, 0, kSecond / 8},
      {"the next one queues behind it", 1, 0, 2 * kSecond / 8},
      {"a second later the debt is paid and 6 tokens are there", 5, kSecond, 0},
      {"idle time saves up at most one second's worth", 8, 11 * kSecond, 0},
      {"and nothing more", 1, 11 * kSecond, kSecond / 8},
      {"a reservation larger than the bucket is granted and paid for later", 31, 11 * kSecond, 4 * kSecond},
      {"a clock read a second before the bucket's waits from the bucket's time", 1, 10 * kSecond,
       kSecond + 33 * kSecond / 8},
  };
  for (const auto& s : steps) EXPECT_EQ(b.reserve(s.tokens, s.now), s.wait) << s.what;
}

TEST(SharedTokenBucket, RateChangesTakeEffectAtOnce) {
  Bucket b;
  EXPECT_EQ(b.reserve(1e12, 0), 0) << "a bucket without a rate never makes anyone wait";
  b.set_rate(100, 0);
  EXPECT_EQ(b.reserve(200, 0), 2 * kSecond);
  b.set_rate(200, 0);  // the debt of 200 tokens is now paid twice as fast
  EXPECT_EQ(b.reserve(0, 0), kSecond);
  b.set_rate(0, 0);
  EXPECT_EQ(b.current_rate(), 0);
  EXPECT_EQ(b.reserve(1e9, 0), 0) << "0 lifts the limit";
  b.set_rate(50, kSecond);  // a limit set again starts from an empty bucket
  EXPECT_EQ(b.reserve(50, kSecond), kSecond);
}

// Processes share the bucket of one run's counter and a clock in shared
// memory that moves 1 ms per reservation, far slower than the rate would
// allow: every token's use time is then set by the bucket alone, and must
// be neither earlier nor later than the rate gives.
TEST(SharedTokenBucket, ProcessesTogetherKeepToOneRate) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 250;
  constexpr int kTokens = kProcesses * kEach;
  constexpr double kRate = 100;
  auto counter = VantuCounter::create(kProcesses, 1);
  SharedTokenBucket& bucket = counter->traffic().request_rate;
  bucket.set_rate(kRate, 0);

  const size_t bytes = sizeof(int64_t) * (kTokens + 1);
  auto* shared = static_cast<int64_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  int64_t& clock = shared[0];
  int64_t* used_at = shared + 1;
  clock = 0;

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto mine = VantuCounter::attach(counter->fd());
      for (int i = 0; i < kEach; ++i) {
        const int64_t now = __atomic_fetch_add(&clock, kSecond / 1000, __ATOMIC_SEQ_CST);
        used_at[p * kEach + i] = now + mine->traffic().request_rate.reserve(1, now);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }

  std::vector<int64_t> times(used_at, used_at + kTokens);
  std::sort(times.begin(), times.end());
  // The n-th token is used no earlier than n/rate seconds after the start.
  for (int n = 1; n <= kTokens; ++n)
    ASSERT_GE(times[n - 1], static_cast<int64_t>(n / kRate * kSecond) - 1000) << "token " << n;
  // And the last one no later either: the limit costs nothing beyond itself.
  EXPECT_NEAR(static_cast<double>(times.back()), kTokens / kRate * kSecond, 1000);
  munmap(shared, bytes);
}

}  // namespace
