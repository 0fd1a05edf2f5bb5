#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What the proxy does to one request.
enum class Fault { kNone, kSlowDown, kSlowDownRetryAfter, kReset, kTruncate, kStall };

const char* fault_name(Fault fault);

// Share of requests given each fault; the rest are forwarded untouched.
struct FaultRates {
  double slowdown = 0;              // 503 SlowDown without Retry-After
  double slowdown_retry_after = 0;  // 503 SlowDown with Retry-After
  double reset = 0;                 // connection reset before any answer
  double truncate = 0;              // full Content-Length, body cut in half
  double stall = 0;                 // forwarded after a delay
  double total() const { return slowdown + slowdown_retry_after + reset + truncate + stall; }
};

// Chooses the fault of the n-th request from the seed alone, so a seed
// replays the same sequence of faults over the same sequence of requests.
class FaultPlan {
 public:
  FaultPlan(uint64_t seed, FaultRates rates) : seed_(seed), rates_(rates) {}
  Fault next();
  uint64_t requests() const { return count_.load(); }

 private:
  uint64_t seed_;
  FaultRates rates_;
  std::atomic<uint64_t> count_{0};
};
