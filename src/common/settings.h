#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Readers of single settings of the parsed configuration. A default applies
// only when the key is absent; a value of another type is taken in its text
// form (true as True, null as None), so comparisons with "True" fail safely.
namespace settings {

std::string text_or(const nlohmann::json& conf, const char* key, const std::string& fallback);

// The value's text; nullopt when the key is absent or null.
std::optional<std::string> text_of(const nlohmann::json& conf, const char* key);

// The value when it is a non-empty text; nullopt otherwise.
std::optional<std::string> non_empty_text(const nlohmann::json& conf, const char* key);

// A JSON integer of at least 1; `fallback` when absent. Throws
// std::invalid_argument for any other value.
int64_t positive_integer_or(const nlohmann::json& conf, const char* key, int64_t fallback);

// The same for counts held in an int (processes, threads): also throws
// std::invalid_argument, naming the key, for values above INT_MAX.
int positive_int_or(const nlohmann::json& conf, const char* key, int fallback);

}  // namespace settings
