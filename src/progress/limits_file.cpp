/*
 * Works out the limits of a run by merging a base configuration with an optional JSON file, and
 * sets the run's token buckets to the result. The local helpers turn a failed read or merge into
 * std::invalid_argument, which polling logs and the info line returns as text. LimitsFile applies
 * the base when built, then re-reads the file only when its stamp differs from the last one seen.
 */
#include "progress/limits_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include "common/config_file.h"
#include "common/log.h"
#include "common/utils.h"
#include "migration/run_traffic.h"
#include "migration/token_bucket.h"

namespace {

// Drops a trailing ".0", so "50.0" becomes "50" and "0.25" stays whole. The size check must come
// first, as size() - 2 would wrap round on a one-character text.
std::string number_text(double v) {
  std::string text = round_text(v, 3);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

}  // namespace

namespace {

// The limits file's content; nullopt when there is no file. Throws
// std::invalid_argument when it cannot be read.
std::optional<nlohmann::json> read_limits_file(const std::string& limits_path) {
  struct stat st {};
  // Only ENOENT means no file; after any other stat failure the read still goes ahead, so an
  // unreachable file is not taken for a removed one.
  if (::stat(limits_path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  try {
    return read_config_file(limits_path);
  } catch (const ConfigReadError& e) {
    throw std::invalid_argument("The limits file " + limits_path + " cannot be read: " + e.args_value().repr());
  }
}

config::Limits applied(const config::Limits& base, const std::optional<nlohmann::json>& overrides,
                       const std::string& limits_path) {
  if (!overrides) return base;
  try {
    return config::limits_with_overrides(base, *overrides);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("The limits file " + limits_path + " is not usable: " + e.what());
  }
}

}  // namespace

config::Limits limits_in_force(const config::Limits& base, const std::string& limits_path) {
  return applied(base, read_limits_file(limits_path), limits_path);
}

std::vector<std::string> unknown_limits_keys(const nlohmann::json& overrides, const std::string& limits_path) {
  std::vector<std::string> warnings;
  if (!overrides.is_object()) return warnings;
  for (const auto& [key, value] : overrides.items()) {
    if (key == config::BANDWIDTH_LIMIT_KEY || key == config::REQUESTS_PER_SECOND_KEY) continue;
    warnings.push_back("warning: " + limits_path + " key \"" + key + "\" is not a limits key and is ignored; " +
                       "the limits keys are \"" + config::BANDWIDTH_LIMIT_KEY + "\" and \"" +
                       config::REQUESTS_PER_SECOND_KEY + "\"");
  }
  return warnings;
}

void apply_limits(RunTraffic& traffic, const config::Limits& limits) {
  const int64_t now = monotonic_ns();
  // Both directions get the full rate: 50 MB/s allows 50 down and 50 up at once. An unset limit is
  // passed as rate 0.
  const double bytes_per_s = limits.bandwidth_mb_per_s.value_or(0) * config::BYTES_PER_MB;
  traffic.read_bandwidth.set_rate(bytes_per_s, now);
  traffic.write_bandwidth.set_rate(bytes_per_s, now);
  traffic.request_rate.set_rate(limits.requests_per_second.value_or(0), now);
}

std::string limits_text(const config::Limits& limits) {
  return "Bandwidth limit: " +
         (limits.bandwidth_mb_per_s ? number_text(*limits.bandwidth_mb_per_s) + " MB/s" : std::string("none")) +
         ", Requests per second: " +
         (limits.requests_per_second ? number_text(*limits.requests_per_second) : std::string("none"));
}

std::optional<std::string> info_limits_line(const std::filesystem::path& run_folder) {
  config::Limits base;
  try {
    base = config::limits_of(read_config_file((run_folder / CONFIG_FILE).string()));
  } catch (const ConfigReadError&) {
    // No configuration to read: only the limits file can say anything.
  }
  try {
    const config::Limits limits = limits_in_force(base, (run_folder / LIMITS_FILE).string());
    if (limits == config::Limits{}) return std::nullopt;
    return limits_text(limits);
  } catch (const std::invalid_argument& e) {
    return std::string(e.what());
  }
}

LimitsFile::LimitsFile(RunTraffic& traffic, config::Limits base, std::string path)
    : traffic_(traffic), base_(base), path_(std::move(path)), current_(base_) {
  // Only the base is applied here. seen_ is still empty, so the first poll reads the file whatever
  // its stamp.
  apply_limits(traffic_, current_);
}

LimitsFile::Stamp LimitsFile::stamp() const {
  struct stat st {};
  // A missing file gives the default stamp, which differs from that of an empty file through
  // exists.
  if (::stat(path_.c_str(), &st) != 0) return Stamp{};
  return Stamp{true, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
}

bool LimitsFile::poll() {
  const Stamp now = stamp();
  if (seen_ && *seen_ == now) return false;
  // Recorded before the read, so a bad file is logged once and not at each poll, and a write
  // landing after the stamp was taken can still show as a change next time.
  seen_ = now;
  config::Limits wanted;
  try {
    const auto overrides = read_limits_file(path_);
    // Said once for each version of the file, as `start` says it of
    // migration.conf: a misspelt key would otherwise change nothing unseen.
    if (overrides)
      for (const auto& warning : unknown_limits_keys(*overrides, path_)) {
        std::cerr << "vantu: " << warning << std::endl;
        LOG_ERROR(warning);
      }
    // Merges into base_, not current_: with a base of 50 and a file that said 20, deleting the
    // file brings back 50.
    wanted = applied(base_, overrides, path_);
  } catch (const std::invalid_argument& e) {
    LOG_ERROR(std::string(e.what()) + "; the limits stay as they are: " + limits_text(current_));
    return false;
  }
  if (wanted == current_) return false;
  current_ = wanted;
  apply_limits(traffic_, current_);
  LOG_INFO("Limits changed by " + path_ + ": " + limits_text(current_));
  return true;
}
