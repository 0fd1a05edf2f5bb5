/*
 * Spreads weighted objects over shards using two min-heaps: one keeps the heaviest objects noted,
 * the other holds one (load, shard) entry per shard. An object numbered alike in both passes goes
 * through note, place_heaviest and then assign, which looks for a recorded shard before placing
 * anything. bytes_balance stands apart and measures a finished spread.
 */
#include "shard/shard_balancer.h"

#include <algorithm>
#include <numeric>

ShardBalancer::ShardBalancer(int shards, size_t heaviest_kept)
    : loads_(static_cast<size_t>(shards), 0), bytes_(static_cast<size_t>(shards), 0), heaviest_kept_(heaviest_kept) {
  for (int i = 0; i < shards; ++i) lightest_.emplace(0, i);
}

void ShardBalancer::note(uint64_t index, uint64_t weight, uint64_t bytes) {
  if (heaviest_kept_ == 0) return;
  if (heaviest_.size() < heaviest_kept_) {
    // Keeping 2 of the weights 5, 9, 7 drops the 5; a weight equal to the top does not displace
    // it.
    heaviest_.push({weight, index, bytes});
  } else if (weight > heaviest_.top().weight) {
    heaviest_.pop();
    heaviest_.push({weight, index, bytes});
  }
}

void ShardBalancer::place_heaviest() {
  std::vector<Noted> order;
  order.reserve(heaviest_.size());
  for (; !heaviest_.empty(); heaviest_.pop()) order.push_back(heaviest_.top());
  std::reverse(order.begin(), order.end());
  for (const auto& noted : order) placed_[noted.index] = place(noted.weight, noted.bytes);
}

int ShardBalancer::assign(uint64_t index, uint64_t weight, uint64_t bytes) {
  const auto it = placed_.find(index);
  // A recorded object is already in its shard's load, so placing it again would count it twice.
  return it != placed_.end() ? it->second : place(weight, bytes);
}

int ShardBalancer::place(uint64_t weight, uint64_t bytes) {
  // Shards the object would take over the cap wait aside; the last one left
  // takes it whatever its bytes.
  std::vector<Entry> full;
  while (bytes_cap_ && lightest_.size() > 1 && bytes_[lightest_.top().second] + bytes > bytes_cap_) {
    full.push_back(lightest_.top());
    lightest_.pop();
  }
  auto [load, shard] = lightest_.top();
  lightest_.pop();
  load += weight;
  loads_[shard] = load;
  bytes_[shard] += bytes;
  lightest_.emplace(load, shard);
  // Entries set aside return unchanged, so the heap again has one per shard.
  for (const auto& entry : full) lightest_.push(entry);
  return shard;
}

BytesBalance bytes_balance(const std::vector<uint64_t>& shard_bytes, uint64_t biggest_object) {
  const double total = std::accumulate(shard_bytes.begin(), shard_bytes.end(), 0.0);
  // Avoids dividing by zero; both ratios stay 1.
  if (shard_bytes.empty() || total <= 0) return {};
  const double mean = total / static_cast<double>(shard_bytes.size());
  const double largest = static_cast<double>(*std::max_element(shard_bytes.begin(), shard_bytes.end()));
  return {largest / mean, std::max(1.0, static_cast<double>(biggest_object) / mean)};
}
