/*
 * Looks up one key at a time in the parsed configuration and turns its value into text or a
 * checked integer. The text readers differ in how they treat null and values that are not text;
 * those that convert go through value_from_json. Both integer readers pass through one range
 * check, which reports a bad value by throwing with the key's name in the message.
 */
#include "common/settings.h"

#include <limits>
#include <stdexcept>

#include "common/value_json.h"

namespace settings {

std::string text_or(const nlohmann::json& conf, const char* key, const std::string& fallback) {
  const auto it = conf.find(key);
  // Null is a present value, so it gives the text None here and not the fallback; text_of gives
  // nullopt for it.
  if (it == conf.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : value_from_json(*it).str();
}

std::optional<std::string> text_of(const nlohmann::json& conf, const char* key) {
  const auto it = conf.find(key);
  if (it == conf.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : value_from_json(*it).str();
}

std::optional<std::string> non_empty_text(const nlohmann::json& conf, const char* key) {
  const auto it = conf.find(key);
  // A number or boolean counts as not set here, whereas text_of would return its text.
  if (it == conf.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

[[noreturn]] void refuse(const char* key, const std::string& requirement) {
  throw std::invalid_argument(std::string("The ") + key + " parameter is invalid. The value must be " + requirement);
}

// A JSON integer in [1, max]; `fallback` when absent. Unsigned JSON values
// are compared as unsigned so that values past INT64_MAX are refused too.
int64_t bounded_positive_integer_or(const nlohmann::json& conf, const char* key, int64_t fallback, int64_t max,
                                    const std::string& requirement) {
  const auto it = conf.find(key);
  if (it == conf.end()) return fallback;
  // Floats fail this test even when whole, so 4.0 is refused just like "4".
  if (!it->is_number_integer()) refuse(key, requirement);
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(max)) refuse(key, requirement);
  const int64_t value = it->get<int64_t>();
  if (value < 1 || value > max) refuse(key, requirement);
  return value;
}

}  // namespace

int64_t positive_integer_or(const nlohmann::json& conf, const char* key, int64_t fallback) {
  return bounded_positive_integer_or(conf, key, fallback, std::numeric_limits<int64_t>::max(),
                                     "an integer greater than 0");
}

int positive_int_or(const nlohmann::json& conf, const char* key, int fallback) {
  constexpr int kMax = std::numeric_limits<int>::max();
  // The cast loses nothing: an accepted value is at most kMax, and the fallback came in as an int.
  return static_cast<int>(bounded_positive_integer_or(conf, key, fallback, kMax,
                                                      "an integer from 1 to " + std::to_string(kMax)));
}

}  // namespace settings
