#pragma once

#include <optional>
#include <string>

#include "shard/scope_source.h"

// A stretch of the key space, as one side of a verification lists it: the
// keys after `start_after` (from the first key when absent) up to and
// including `last_key` (to the end when absent).
// Consecutive ranges (a, b], (b, c] cover the keys between them once.
struct KeySpan {
  std::optional<std::string> start_after;
  std::optional<std::string> last_key;
};

// Lists one side of a verification, one range at a time, so that a key space
// cut into ranges can be listed side by side.
class RangeLister {
 public:
  virtual ~RangeLister() = default;
  // Calls `sink` for every key of `range` in code-point order, until it
  // returns false. Throws PlanError when the listing fails.
  virtual void list(const KeySpan& range, const ListedSink& sink) = 0;
};
