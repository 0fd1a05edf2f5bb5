#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

// Hands each key, as it streams past, to the shard with the least work so
// far (ties go to the lowest index). Greedy assignment of a stream keeps
// every shard within one object's weight of the lightest, without holding
// the keys.
class ShardBalancer {
 public:
  explicit ShardBalancer(int shards);

  // The shard that takes an object of `weight`; its load grows by it.
  int assign(uint64_t weight);

  uint64_t load(int shard) const { return loads_[shard]; }
  int shards() const { return static_cast<int>(loads_.size()); }

 private:
  using Entry = std::pair<uint64_t, int>;  // (load, shard)
  std::vector<uint64_t> loads_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> lightest_;
};
