/*
 * Chooses a fault for each request from a seed and a running number, so the same seed and rates
 * give the same sequence of faults, whichever thread draws each one.
 */
#include "fault_plan.h"

namespace {

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kSlowDown: return "slowdown";
    case Fault::kSlowDownRetryAfter: return "slowdown-retry-after";
    case Fault::kReset: return "reset";
    case Fault::kTruncate: return "truncate";
    case Fault::kStall: return "stall";
  }
  return "?";
}

Fault FaultPlan::next() {
  const uint64_t n = count_.fetch_add(1);
  const double u = static_cast<double>(splitmix64(seed_ * 0x100000001b3ULL + n) >> 11) / 9007199254740992.0;
  // `u` lies in [0, 1), and the rates are stacked as bands along it: with 0.1 and 0.2 first, 0.25
  // falls in the second.
  double edge = rates_.slowdown;
  if (u < edge) return Fault::kSlowDown;
  if (u < (edge += rates_.slowdown_retry_after)) return Fault::kSlowDownRetryAfter;
  if (u < (edge += rates_.reset)) return Fault::kReset;
  if (u < (edge += rates_.truncate)) return Fault::kTruncate;
  if (u < (edge += rates_.stall)) return Fault::kStall;
  return Fault::kNone;
}
