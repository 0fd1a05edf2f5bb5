#include "migration/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

constexpr double kNsPerSecond = 1e9;

// A day of waiting is already far beyond any sane limit; capping keeps the
// conversion to integer nanoseconds defined for absurd rates.
constexpr double kLongestWaitNs = 86400 * kNsPerSecond;

}  // namespace

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SharedTokenBucket::init() {
  lock.init();
  rate = 0;
  burst = 0;
  balance = 0;
  last_ns = 0;
}

// `rate` is also read without the lock (reserve's shortcut), so it is
// always written as one atomic store.
void SharedTokenBucket::publish_rate(double value) { __atomic_store(&rate, &value, __ATOMIC_RELAXED); }

void SharedTokenBucket::refill(int64_t now_ns) {
  if (now_ns > last_ns) {
    balance = std::min(burst, balance + rate * static_cast<double>(now_ns - last_ns) / kNsPerSecond);
    last_ns = now_ns;
  }
}

void SharedTokenBucket::set_rate(double tokens_per_second, int64_t now_ns) {
  ProcessMutexGuard held(lock);
  if (!(tokens_per_second > 0) || !std::isfinite(tokens_per_second)) {
    publish_rate(0);
    return;
  }
  if (rate > 0) {
    refill(now_ns);
  } else {
    balance = 0;  // a limit that starts now starts with an empty bucket
    last_ns = now_ns;
  }
  publish_rate(tokens_per_second);
  // One second's worth: enough to ride out a scheduling hiccup, small
  // enough that the rate over any minute stays within a few percent.
  burst = tokens_per_second;
  balance = std::min(balance, burst);
}

double SharedTokenBucket::current_rate() {
  ProcessMutexGuard held(lock);
  return rate;
}

int64_t SharedTokenBucket::reserve(double tokens, int64_t now_ns) {
  // Reading the rate without the lock is fine: a stale zero only lets one
  // request through unmetered while a limit is being switched on.
  double seen_rate;
  __atomic_load(&rate, &seen_rate, __ATOMIC_RELAXED);
  if (seen_rate == 0) return 0;
  ProcessMutexGuard held(lock);
  if (!(rate > 0)) return 0;
  refill(now_ns);
  balance -= tokens;
  // A caller whose clock reading is older than the bucket's (another
  // process read the clock later but took the lock first) waits from the
  // bucket's time, not from its own.
  const double behind_ns = static_cast<double>(std::max<int64_t>(last_ns - now_ns, 0));
  if (balance >= 0) return static_cast<int64_t>(behind_ns);
  return static_cast<int64_t>(std::min(behind_ns + -balance / rate * kNsPerSecond, kLongestWaitNs));
}
