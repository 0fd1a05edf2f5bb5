#pragma once

#include <optional>
#include <string>

#include "migration/counter.h"

// How many objects in a row, across the whole run, must fail because the
// same endpoint gave no answer before the run stops.
inline constexpr int OUTAGE_OBJECTS = 50;

// Ends a run whose source or destination is gone instead of failing every
// remaining object slowly, one by one. Every worker thread reports the
// outcome of each object; once the last OUTAGE_OBJECTS outcomes, in the order
// they came in from all workers, were all "endpoint E gave no answer", the
// breaker trips for good. Workers then take no further keys, and the
// scheduler hands out no further batches.
//
// Plain data that lives in the run's shared memory, next to the counters, so
// that every process of the run sees the same breaker.
struct OutageBreaker {
  static constexpr size_t kEndpointMax = 512;  // longer origins are compared by their start

  ProcessMutex lock;  // guards the streak
  int64_t streak;     // objects in a row that `streak_endpoint` left unanswered; read without the lock
  char streak_endpoint[kEndpointMax];
  int32_t tripped_flag;  // read without the lock; set once, never cleared

  void init();
  // The outcome of one object: `unanswered_by` is the origin of the endpoint
  // that answered none of its requests, when the object failed that way;
  // nullopt for any other outcome, which ends the streak.
  void note(const std::optional<std::string>& unanswered_by);
  bool tripped() const;
  // The endpoint that tripped the breaker; empty while it has not tripped.
  std::string endpoint();
};
