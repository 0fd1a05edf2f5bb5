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
// copy) whatever its size; counted as the bytes one shard moves in the time
// those requests take, so that a shard of many small objects is not taken
// for an idle one. One shard was measured at 46 MiB/s on large objects and
// 215 objects/s on small ones (docs/sharding.md): about 219 KiB an object.
inline constexpr uint64_t MEASURED_SHARD_BYTES_PER_SECOND = 46ull << 20;
inline constexpr uint64_t MEASURED_SHARD_OBJECTS_PER_SECOND = 215;
inline constexpr uint64_t PER_OBJECT_WEIGHT = MEASURED_SHARD_BYTES_PER_SECOND / MEASURED_SHARD_OBJECTS_PER_SECOND;
// How many of the heaviest objects per shard the plan places first.
inline constexpr size_t HEAVIEST_FIRST_PER_SHARD = 16;

struct ShardTally {
  std::filesystem::path dir;
  uint64_t keys = 0;
  uint64_t bytes = 0;
};

struct PlanSummary {
  std::vector<ShardTally> shards;
  uint64_t keys = 0;
  uint64_t bytes = 0;
  uint64_t biggest_object = 0;
  uint64_t sizes_unknown = 0;  // keys from key-list files: no size to balance by
  uint64_t unlistable = 0;     // keys with a line break: in a failure file for a retry run
  std::filesystem::path job_file;  // the Kubernetes Job that runs the shards
};

// Whether the shard configurations carry the secret keys of the planned one
// or leave them blank for each run to put in (`vantu-shard keys`).
enum class SecretKeys { KEPT, LEFT_OUT };

// Folder name of shard `index`: "shard-0000", "shard-0001", ...
std::string shard_dir_name(int index);

// Splits the scope of `planned` (read through `source`) into `shards`
// working directories under `outdir` (created; it must not hold anything
// yet): each with its `migration.conf`, its key-list file and its manifest.
// Shard folders are private to their owner (0700), configurations too (0600).
// Next to the shards goes the Kubernetes Job that runs them.
// The keys are listed once into a spool file in the output folder (removed
// again), then placed: the heaviest first, the rest in listing order onto
// the shard with the least weight so far, so each key-list file keeps the
// listing's order. A key holding a line
// break cannot stand in a key-list file; it goes into a migration-failure
// file in its shard's folder, which `merge` gathers into the retry set.
// Throws PlanError.
PlanSummary plan_shards(const nlohmann::json& planned, int shards, const std::filesystem::path& outdir,
                        const ScopeSource& source, SecretKeys secret_keys = SecretKeys::KEPT);

// The report of a plan: one line of counts, and where its Job is.
std::string plan_report(const PlanSummary& plan);
