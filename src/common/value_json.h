#pragma once

#include <nlohmann/json.hpp>

#include "common/value.h"

// A parsed configuration value as a Value, so it prints like every other
// value in messages (true as True, null as None, texts unquoted by `str`).
Value value_from_json(const nlohmann::json& j);
