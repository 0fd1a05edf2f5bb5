/*
 * Turns the optional run control settings into checked values, treating null like an absent key.
 * check_run_control_keys reports the first bad value as a message, while limits_of and
 * min_read_rate_of skip bad values and keep their defaults. limits_with_overrides lays a second
 * object over existing limits and throws std::invalid_argument on bad input.
 */
#include "common/config_limits.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace config {

namespace {

using nlohmann::json;

const json* present(const json& conf, const char* key) {
  if (!conf.is_object()) return nullptr;
  const auto it = conf.find(key);
  return it == conf.end() || it->is_null() ? nullptr : &*it;
}

bool is_positive_number(const json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0;
}

// The five-character cap keeps std::stoi within int, and the digit test refuses the signs and
// blanks it would accept. Leading zeros pass, so "00080" gives 80.
std::optional<int> port_of(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string must_be_positive(const char* key) {
  return std::string("The ") + key + " parameter is invalid. The value must be a number greater than 0";
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  ListenAddress address;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // In "[::1]:9464" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port text starts at index 6.
    address.host = text.substr(1, close - 1);
    if (address.host.empty()) return std::nullopt;
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    address.host = text.substr(0, colon);
    if (address.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
    port = text.substr(colon + 1);
  }
  if (address.host.find_first_of(" \t/") != std::string::npos) return std::nullopt;
  // ":9464" therefore means the loopback address, not all interfaces.
  if (address.host.empty()) address.host = "127.0.0.1";
  const auto number = port_of(port);
  if (!number) return std::nullopt;
  address.port = *number;
  return address;
}

std::optional<std::string> check_run_control_keys(const json& conf) {
  if (const json* v = present(conf, METRICS_ADDRESS_KEY);
      v && (!v->is_string() || !parse_listen_address(v->get<std::string>())))
    return std::string("The ") + METRICS_ADDRESS_KEY +
           " parameter is invalid. The value must be a text host:port, such as 127.0.0.1:9464";
  for (const char* key : {BANDWIDTH_LIMIT_KEY, REQUESTS_PER_SECOND_KEY, MIN_READ_RATE_KEY})
    if (const json* v = present(conf, key); v && !is_positive_number(*v)) return must_be_positive(key);
  return std::nullopt;
}

Limits limits_of(const json& conf) {
  Limits limits;
  if (const json* v = present(conf, BANDWIDTH_LIMIT_KEY); v && is_positive_number(*v))
    limits.bandwidth_mb_per_s = v->get<double>();
  if (const json* v = present(conf, REQUESTS_PER_SECOND_KEY); v && is_positive_number(*v))
    limits.requests_per_second = v->get<double>();
  return limits;
}

// The lower bound of the clamp matters for tiny positive rates: they become 1 instead of rounding
// to 0.
long min_read_rate_of(const json& conf) {
  const json* v = present(conf, MIN_READ_RATE_KEY);
  const double kb = v && is_positive_number(*v) ? v->get<double>() : DEFAULT_MIN_READ_RATE_KB;
  // Past a gigabyte a second no floor means anything; the bound keeps the
  // product within a long.
  return std::lround(std::clamp(kb * BYTES_PER_KB, 1.0, 1e9));
}

Limits limits_with_overrides(const Limits& base, const json& overrides) {
  if (!overrides.is_object()) throw std::invalid_argument("the limits file must hold one JSON object");
  Limits limits = base;
  // An absent or null key keeps the base limit and 0 removes it, although check_run_control_keys
  // refuses 0. With a base of 50, an override of 20 gives 20 and an override of 0 gives no limit.
  // Changes go to a copy, so a throw on the second key leaves base as it was.
  const auto apply = [&](const char* key, std::optional<double>& limit) {
    const json* v = present(overrides, key);
    if (!v) return;
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0)
      throw std::invalid_argument(std::string("the value of ") + key + " must be a number of at least 0");
    limit = v->get<double>() > 0 ? std::optional<double>(v->get<double>()) : std::nullopt;
  };
  apply(BANDWIDTH_LIMIT_KEY, limits.bandwidth_mb_per_s);
  apply(REQUESTS_PER_SECOND_KEY, limits.requests_per_second);
  return limits;
}

}  // namespace config
