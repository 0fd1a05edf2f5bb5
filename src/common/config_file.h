#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/failures.h"

inline constexpr const char* CONFIG_FILE = "migration.conf";

// A configuration file that could not be read or parsed; `args` says why
// ((2, 'No such file or directory') for a missing file).
class ConfigReadError : public Failure {
 public:
  using Failure::Failure;
};

// Deepest nesting of arrays and objects a configuration may use (the
// top-level object counts as the first level).
inline constexpr int MAX_CONFIG_NESTING = 64;

// Parses configuration text; its top level must be an object. Throws
// ConfigReadError, also for nesting deeper than MAX_CONFIG_NESTING.
nlohmann::json parse_config_text(const std::string& text);

// Reads and parses the JSON configuration at `path`; its top level must be an
// object. Throws ConfigReadError.
nlohmann::json read_config_file(const std::string& path);
