#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shard/scope_source.h"

inline constexpr int MAX_SHARDS = 1000;  // one open key-list file per shard while planning
inline constexpr const char* SHARD_KEY_FILE = "keys.txt";
inline constexpr const char* SHARD_MANIFEST = "shard.json";

// Per object the services answer several requests (metadata, tags, ACL, the
// copy) whatever its size; counted as this many bytes of work so that a
// shard of many small objects is not taken for an idle one.
inline constexpr uint64_t PER_OBJECT_WEIGHT = 1 << 20;

struct ShardTally {
  std::filesystem::path dir;
  uint64_t keys = 0;
  uint64_t bytes = 0;
};

struct PlanSummary {
  std::vector<ShardTally> shards;
  uint64_t keys = 0;
  uint64_t bytes = 0;
  uint64_t sizes_unknown = 0;  // keys from key-list files: no size to balance by
  uint64_t unlistable = 0;     // keys with a line break: in a failure file for a retry run
};

// Folder name of shard `index`: "shard-0000", "shard-0001", ...
std::string shard_dir_name(int index);

// Splits the scope of `planned` (read through `source`) into `shards`
// working directories under `outdir` (created; it must not hold anything
// yet): each with its `migration.conf`, its key-list file and its manifest.
// Keys go to the shard with the least weight so far. A key holding a line
// break cannot stand in a key-list file; it goes into a migration-failure
// file in its shard's folder, which `merge` gathers into the retry set.
// Throws PlanError.
PlanSummary plan_shards(const nlohmann::json& planned, int shards, const std::filesystem::path& outdir,
                        const ScopeSource& source);

// The one-line report of a plan.
std::string plan_report(const PlanSummary& plan);
