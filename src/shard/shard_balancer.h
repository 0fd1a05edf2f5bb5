#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

// Hands each object to the shard with the least work so far (ties go to the
// lowest index). Greedy assignment of a stream keeps every shard within one
// object's weight of the lightest, without holding the keys; but an object
// that arrives late onto loads already level tops its shard by all of its
// weight. So the heaviest objects are placed first: the plan notes every
// object's weight while it lists (keeping only the heaviest few), places
// those heaviest first, then streams the rest onto the lightest shards.
// The largest shard then stays within the heaviest object, or within the
// mean plus the lightest of the noted objects, which is a small part of the
// mean when `heaviest_kept` is several objects per shard.
class ShardBalancer {
 public:
  // `heaviest_kept`: how many of the heaviest objects go first.
  explicit ShardBalancer(int shards, size_t heaviest_kept = 0);

  // First pass: object number `index` (its place in the stream) weighs `weight`.
  void note(uint64_t index, uint64_t weight);
  // Places the noted heaviest objects, heaviest first. Called once, between
  // the passes.
  void place_heaviest();
  // Second pass: the shard that takes object `index` of `weight`; its load
  // grows by it. Without the first pass, a plain greedy assignment.
  int assign(uint64_t index, uint64_t weight);
  int assign(uint64_t weight);

  uint64_t load(int shard) const { return loads_[shard]; }
  int shards() const { return static_cast<int>(loads_.size()); }

 private:
  using Entry = std::pair<uint64_t, int>;  // (load, shard)
  using Noted = std::pair<uint64_t, uint64_t>;  // (weight, index)
  std::vector<uint64_t> loads_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> lightest_;
  size_t heaviest_kept_;
  std::priority_queue<Noted, std::vector<Noted>, std::greater<>> heaviest_;  // lightest of them on top
  std::unordered_map<uint64_t, int> placed_;  // index -> shard of the heaviest
};

// The spread of bytes over shards: the largest shard over the mean, and the
// best any plan could do, the larger of 1 and the biggest object over the
// mean.
struct BytesBalance {
  double max_over_mean = 1;
  double lower_bound = 1;
};
BytesBalance bytes_balance(const std::vector<uint64_t>& shard_bytes, uint64_t biggest_object);
