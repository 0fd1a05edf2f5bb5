#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/config_limits.h"
#include "common/gl.h"

// What the destination copy of an existing object gets: overwritten, kept,
// or overwritten only when the source is newer (or differs in size at the
// same time).
enum class ConflictMode { OVERWRITE, IGNORE, COMPARE };
const char* conflict_mode_text(ConflictMode mode);

// The settings a worker reads from `migration.conf` for each batch, parsed
// once into typed fields.
struct AgentSettings {
  bool retry_mode = false;         // failRetryMode is "True"
  bool keys_from_listing = true;   // the batches hold ranges of a listing (all but the Files type)
  bool consistency_check = false;  // enableConsistencyCheck is "True"
  std::optional<std::string> object_storage_class;  // forced class, when set
  std::optional<std::string> object_acl;            // forced canned ACL, when set
  ConflictMode conflict_mode = ConflictMode::OVERWRITE;
  std::string dest_prefix;
  int64_t multipart_size = int64_t{gl::DEFAULT_MULTIPART_SIZE} * 1048576;  // bytes
  int thread_nums = gl::DEFAULT_THREAD_NUMS;
  // The slowest pace of a read, in bytes per second (minReadRate(KB/s)).
  long min_read_rate = static_cast<long>(config::DEFAULT_MIN_READ_RATE_KB * config::BYTES_PER_KB);

  // Throws std::exception with a clear message for a value it cannot use.
  static AgentSettings from_config(const nlohmann::json& conf);
};
