/*
 * Builds a worker's typed settings from the JSON configuration and gives conflict modes their text
 * form. The retry flag is read first because both the origin of the keys and the conflict mode
 * depend on it. A value that cannot be used ends in an exception, so the caller gets complete
 * settings or none.
 */
#include "migration/agent_settings.h"

#include <stdexcept>

#include "common/config_limits.h"
#include "common/settings.h"

const char* conflict_mode_text(ConflictMode mode) {
  switch (mode) {
    case ConflictMode::OVERWRITE: return "OVERWRITE";
    case ConflictMode::IGNORE: return "IGNORE";
    case ConflictMode::COMPARE: return "COMPARE";
  }
  // Reached only by a value outside the three enumerators.
  return "OVERWRITE";
}

AgentSettings AgentSettings::from_config(const nlohmann::json& conf) {
  AgentSettings s;
  // Only the exact text "True" turns this on; "true" leaves it off.
  s.retry_mode = settings::text_or(conf, "failRetryMode", "False") == "True";
  // A retry run never counts as a listing, whatever its srcMigrationType says.
  s.keys_from_listing = !s.retry_mode && settings::text_or(conf, "srcMigrationType", "") != "Files";
  s.consistency_check = settings::text_or(conf, "enableConsistencyCheck", "False") == "True";
  s.object_storage_class = settings::non_empty_text(conf, "objectStorageClass");
  s.object_acl = settings::non_empty_text(conf, "objectAcl");
  // A retry run always compares; any other text than the two below overwrites.
  const std::string conflict = s.retry_mode ? "COMPARE" : settings::text_or(conf, "conflictMode", "OVERWRITE");
  s.conflict_mode = conflict == "IGNORE"    ? ConflictMode::IGNORE
                    : conflict == "COMPARE" ? ConflictMode::COMPARE
                                            : ConflictMode::OVERWRITE;
  const auto prefix = conf.find("destPrefix");
  s.dest_prefix = prefix == conf.end() || prefix->is_null() ? "" : settings::text_or(conf, "destPrefix", "");
  const int64_t part_mib = settings::positive_integer_or(conf, "multipartSize(megabytes)", gl::DEFAULT_MULTIPART_SIZE);
  // Past this the part size in bytes, and the 10000-part limit above it, no
  // longer fit the arithmetic.
  if (part_mib > (int64_t{1} << 30)) throw std::invalid_argument("The multipartSize(megabytes) parameter is too large");
  // MiB to bytes: 16 becomes 16777216. The bound above keeps the product within 2^50.
  s.multipart_size = part_mib * 1048576;
  s.thread_nums = settings::positive_int_or(conf, "threadNums", gl::DEFAULT_THREAD_NUMS);
  s.min_read_rate = config::min_read_rate_of(conf);
  return s;
}
