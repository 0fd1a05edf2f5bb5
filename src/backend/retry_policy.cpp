/*
 * Works out how long to wait before a retry and reads the server's own wish from a Retry-After
 * value. The parsed seconds may be huge; wait_seconds is what bounds them.
 */
#include "backend/retry_policy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "backend/last_modified.h"

namespace retry {

double wait_seconds(const Backoff& backoff, int retry, double unit, std::optional<double> retry_after_s) {
  // With the default Backoff, retry 3 has a ceiling of 0.8 s, and retry 8 would have 25.6 s but is
  // cut to 20. The exponent is clamped so that a negative or huge `retry` stays harmless.
  const double ceiling = std::min(backoff.cap_s, backoff.base_s * std::ldexp(1.0, std::clamp(retry, 0, 62)));
  const double jittered = std::clamp(unit, 0.0, 1.0) * ceiling;
  if (!retry_after_s) return jittered;
  return std::max(jittered, std::clamp(*retry_after_s, 0.0, backoff.max_retry_after_s));
}

std::optional<double> retry_after_seconds(std::string_view value, std::time_t now) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  // all_of is true for an empty text, so without this return stol would throw below.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Digits beyond any sane wait are simply very long; the caller bounds them.
    if (value.size() > 9) return 1e9;
    return static_cast<double>(std::stol(std::string(value)));
  }
  const auto at = epoch_from_http_date(value);
  if (!at) return std::nullopt;
  return std::max(0.0, *at - static_cast<double>(now));
}

}  // namespace retry
