#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/config_limits.h"

struct RunTraffic;

// The file in the working folder through which an operator changes the
// limits of a running migration: a JSON object with any of the keys
// "bandwidthLimit(MB/s)" and "requestsPerSecond". A key it holds replaces
// the value of `migration.conf` (0 lifts the limit); a key it lacks keeps
// it; removing the file goes back to `migration.conf` alone.
inline constexpr const char* LIMITS_FILE = "limits.conf";

// The limits that hold for a run in the working folder: those of
// `migration.conf` (`base`) with the limits file applied. Throws
// std::invalid_argument, with a message naming the file, when the file
// exists but cannot be read or used.
config::Limits limits_in_force(const config::Limits& base, const std::string& limits_path = LIMITS_FILE);

// Sets the run's shared token buckets to `limits`.
void apply_limits(RunTraffic& traffic, const config::Limits& limits);

// "Bandwidth limit: 50 MB/s, Requests per second: none".
std::string limits_text(const config::Limits& limits);

// A warning for each key of the limits file `overrides` (read from
// `limits_path`) that names no limit and so changes nothing.
std::vector<std::string> unknown_limits_keys(const nlohmann::json& overrides, const std::string& limits_path);

// The line `info` adds about the limits of the run working in `run_folder`,
// from its `migration.conf` and limits file; nullopt when neither sets a
// limit.
std::optional<std::string> info_limits_line(const std::filesystem::path& run_folder);

// Follows the limits file of a run: each `poll` looks whether the file has
// changed since the last one, and if so applies the limits it now gives.
// A file that cannot be used is logged and changes nothing; a key it does
// not know is warned about on standard error and in the log.
class LimitsFile {
 public:
  LimitsFile(RunTraffic& traffic, config::Limits base, std::string path = LIMITS_FILE);
  // Applies the limits in force now; returns true when they changed.
  bool poll();
  const config::Limits& current() const { return current_; }

 private:
  struct Stamp {
    bool exists = false;
    time_t mtime_s = 0;
    long mtime_ns = 0;
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;

  RunTraffic& traffic_;
  const config::Limits base_;
  const std::string path_;
  std::optional<Stamp> seen_;
  config::Limits current_;
};
