#pragma once

#include <array>
#include <cstdint>
#include <string>

// What verification finds for one key of the scope.
enum class Verdict {
  IDENTICAL,   // same size and content proven equal
  NOT_PROVEN,  // same size, nothing to prove the content equal or not
  DIFFERENT,   // size, proven content or a compared property differs
  MISSING,     // at the source, not at the destination
  EXTRA,       // at the destination, not at the source (never touched)
  UNCHECKED,   // a read that would settle it failed: whether it arrived is not known
};

inline constexpr std::array<Verdict, 6> ALL_VERDICTS{Verdict::IDENTICAL, Verdict::NOT_PROVEN, Verdict::DIFFERENT,
                                                     Verdict::MISSING,   Verdict::EXTRA,      Verdict::UNCHECKED};

// The name a verdict has in summaries and reports: "identical",
// "not_proven", "different", "missing", "extra", "unchecked".
const char* verdict_name(Verdict verdict);

// A verdict with its grounds, for one key.
struct Finding {
  std::string key;
  Verdict verdict = Verdict::IDENTICAL;
  std::string reason;         // empty for identical keys
  int64_t source_size = -1;   // -1 where that side has no object
  int64_t destination_size = -1;
};
