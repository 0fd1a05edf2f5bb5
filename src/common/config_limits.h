#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The optional keys that watch and steer a run: where its metrics are
// served, and how much bandwidth and how many requests it may use.
namespace config {

inline constexpr const char* METRICS_ADDRESS_KEY = "metricsAddress";
inline constexpr const char* BANDWIDTH_LIMIT_KEY = "bandwidthLimit(MB/s)";
inline constexpr const char* REQUESTS_PER_SECOND_KEY = "requestsPerSecond";
// A megabyte of the bandwidth limit, as for `multipartSize(megabytes)`.
inline constexpr double BYTES_PER_MB = 1048576;
// The slowest pace of a read, in KiB (1024 bytes) per second, below which
// it is given up as timed out.
inline constexpr const char* MIN_READ_RATE_KEY = "minReadRate(KB/s)";
inline constexpr double DEFAULT_MIN_READ_RATE_KB = 1;
inline constexpr double BYTES_PER_KB = 1024;

// Where the metrics are served. An address that names no host means the
// loopback address: the metrics go beyond this host only when asked to.
struct ListenAddress {
  std::string host;  // an IP address or a host name, without brackets
  int port = 0;
};

// "host:port", "[ipv6]:port" or ":port"; nullopt when the text is not one.
std::optional<ListenAddress> parse_listen_address(const std::string& text);

// Limits of a run; nullopt where there is none.
struct Limits {
  std::optional<double> bandwidth_mb_per_s;
  std::optional<double> requests_per_second;

  bool operator==(const Limits&) const = default;
};

// The message of the first of the four keys that is present with a value
// it cannot have; nullopt when all are fine (or absent, or null).
std::optional<std::string> check_run_control_keys(const nlohmann::json& conf);

// The read floor that `conf` sets, in bytes per second (at least 1); the
// default when the key is absent, null, or refused by check_run_control_keys.
long min_read_rate_of(const nlohmann::json& conf);

// The limits that `conf` sets; keys that are absent or null set none. A
// value `check_run_control_keys` refuses sets none either.
Limits limits_of(const nlohmann::json& conf);

// The limits of a run whose `migration.conf` sets `base`, once the limits
// file (read into `overrides`) has had its say: a key it holds replaces the
// one of the configuration, 0 lifting that limit; a key it lacks, or holds
// as null, leaves the configuration's value. Throws std::invalid_argument
// with a readable message when `overrides` is not an object or holds a
// value that is not a number of at least 0.
Limits limits_with_overrides(const Limits& base, const nlohmann::json& overrides);

}  // namespace config
