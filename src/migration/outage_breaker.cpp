#include "migration/outage_breaker.h"

#include <cstring>

void OutageBreaker::init() {
  lock.init();
  streak = 0;
  std::memset(streak_endpoint, 0, sizeof streak_endpoint);
  tripped_flag = 0;
}

void OutageBreaker::note(const std::optional<std::string>& unanswered_by) {
  // Most objects end well while no streak runs: nothing to change, and no
  // lock shared by every worker thread of the run to take.
  if (!unanswered_by && __atomic_load_n(&streak, __ATOMIC_ACQUIRE) == 0) return;
  ProcessMutexGuard held(lock);
  if (tripped()) return;  // the endpoint that tripped it stays named
  if (!unanswered_by) {
    __atomic_store_n(&streak, 0, __ATOMIC_RELEASE);
    return;
  }
  const std::string origin = unanswered_by->substr(0, kEndpointMax - 1);
  int64_t now = 1;
  if (streak > 0 && origin == streak_endpoint) {
    now = streak + 1;
  } else {
    std::memset(streak_endpoint, 0, sizeof streak_endpoint);
    std::memcpy(streak_endpoint, origin.data(), origin.size());
  }
  __atomic_store_n(&streak, now, __ATOMIC_RELEASE);
  if (now >= OUTAGE_OBJECTS) __atomic_store_n(&tripped_flag, 1, __ATOMIC_RELEASE);
}

bool OutageBreaker::tripped() const { return __atomic_load_n(&tripped_flag, __ATOMIC_ACQUIRE) != 0; }

std::string OutageBreaker::endpoint() {
  if (!tripped()) return {};
  ProcessMutexGuard held(lock);
  return streak_endpoint;
}
