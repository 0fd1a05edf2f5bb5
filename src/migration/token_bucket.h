#pragma once

#include <cstdint>

#include "migration/counter.h"

// A token bucket that every process of a run shares: it lives in the run's
// shared memory, so one limit holds for all worker processes and their
// threads together.
//
// Callers reserve what they are about to use and wait as long as the answer
// says. The balance may go below zero: a reservation larger than the bucket
// (a part of many megabytes) is granted at once and paid for by the waits of
// whoever reserves next, so large and small takers share the rate fairly and
// nobody waits forever. The clock is the caller's, in nanoseconds of any
// monotonic source that all processes share (CLOCK_MONOTONIC is one).
struct SharedTokenBucket {
  ProcessMutex lock;
  double rate;     // tokens per second; 0 means no limit
  double burst;    // most tokens that idle time saves up
  double balance;  // tokens available now; negative while in debt
  int64_t last_ns; // when the balance was last brought up to date

  void init();
  // Sets a new rate (0 lifts the limit). The bucket keeps what it holds, up
  // to one second's worth of the new rate.
  void set_rate(double tokens_per_second, int64_t now_ns);
  double current_rate();
  // Takes `tokens` at `now_ns`; returns the nanoseconds the caller must wait
  // before it uses them (0 when they were there already, or no limit).
  int64_t reserve(double tokens, int64_t now_ns);

 private:
  void refill(int64_t now_ns);
  void publish_rate(double value);
};

// Nanoseconds of CLOCK_MONOTONIC, which every process of the host shares.
int64_t monotonic_ns();
