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
// Weight counts requests as well as bytes, so where many small objects
// outweigh the bytes, shards of equal weight could still differ in bytes by
// a big object; a cap on a shard's bytes (the larger of the mean and the
// biggest object, and a little more) sends the small objects to the next
// lightest shard instead of onto one that holds a big one.
class ShardBalancer {
 public:
  // `heaviest_kept`: how many of the heaviest objects go first.
  explicit ShardBalancer(int shards, size_t heaviest_kept = 0);

  // First pass: object number `index` (its place in the stream) weighs
  // `weight` and holds `bytes`.
  void note(uint64_t index, uint64_t weight, uint64_t bytes = 0);
  // Places the noted heaviest objects, heaviest first. Called once, between
  // the passes.
  void place_heaviest();
  // No shard takes more than `cap` bytes while another one has room.
  void set_bytes_cap(uint64_t cap) { bytes_cap_ = cap; }
  // Second pass: the shard that takes object `index` of `weight` and
  // `bytes`; its load grows by them. Without the first pass, a plain greedy
  // assignment.
  int assign(uint64_t index, uint64_t weight, uint64_t bytes = 0);
  int assign(uint64_t weight) { return place(weight, 0); }

  uint64_t load(int shard) const { return loads_[shard]; }
  int shards() const { return static_cast<int>(loads_.size()); }

 private:
  using Entry = std::pair<uint64_t, int>;  // (load, shard)
  struct Noted {
    uint64_t weight, index, bytes;
    bool operator>(const Noted& o) const { return weight != o.weight ? weight > o.weight : index > o.index; }
  };
  int place(uint64_t weight, uint64_t bytes);

  std::vector<uint64_t> loads_;
  std::vector<uint64_t> bytes_;
  uint64_t bytes_cap_ = 0;  // 0: none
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
