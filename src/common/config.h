#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

// Access to and validation of the parsed `migration.conf`.
namespace config {

// A value is set when present and not null, false, 0, "", [] or {}.
bool is_set(const nlohmann::json& conf, const std::string& key);

// Validates the parsed file; (true, "Success") or (false, first failing
// check's message). Reads only the keys it checks; no side effects.
std::pair<bool, std::string> check_param_in_config(const nlohmann::json& conf);

// True when `value` is a text in the form "%Y-%m-%d" (no colon) or
// "%Y-%m-%d %H:%M:%S" (any colon) naming a real calendar date and time.
bool is_valid_date(const nlohmann::json& value);

// The broken-down local time of a valid date text (midnight when no time
// is given); nullopt when the text is not a valid date.
std::optional<std::tm> parse_date(const std::string& text);

// Number of Unicode characters of a UTF-8 text.
size_t char_count(const std::string& utf8);

}  // namespace config
