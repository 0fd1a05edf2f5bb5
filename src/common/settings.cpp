#include "common/settings.h"

#include <stdexcept>

#include "common/value_json.h"

namespace settings {

std::string text_or(const nlohmann::json& conf, const char* key, const std::string& fallback) {
  const auto it = conf.find(key);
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
  if (it == conf.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

int64_t positive_integer_or(const nlohmann::json& conf, const char* key, int64_t fallback) {
  const auto it = conf.find(key);
  if (it == conf.end()) return fallback;
  if (!it->is_number_integer() || it->get<int64_t>() < 1)
    throw std::invalid_argument(std::string("The ") + key +
                                " parameter is invalid. The value must be an integer greater than 0");
  return it->get<int64_t>();
}

}  // namespace settings
