#include "shard/shard_balancer.h"

ShardBalancer::ShardBalancer(int shards) : loads_(static_cast<size_t>(shards), 0) {
  for (int i = 0; i < shards; ++i) lightest_.emplace(0, i);
}

int ShardBalancer::assign(uint64_t weight) {
  auto [load, shard] = lightest_.top();
  lightest_.pop();
  load += weight;
  loads_[shard] = load;
  lightest_.emplace(load, shard);
  return shard;
}
