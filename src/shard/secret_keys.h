#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The secret keys of a shard's configuration. A plan written onto a shared
// volume can leave them out (`plan --without-secret-keys`); each run then
// puts them in at its start from its own environment, such as a Kubernetes
// Secret (`vantu-shard keys`).

inline constexpr const char* SECRET_KEY_SETTINGS[] = {"srcSecretKey", "destSecretKey"};

// `conf` with both secret keys blank.
nlohmann::json without_secret_keys(nlohmann::json conf);

// Reads an environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_environment(const std::string& name);

// The value of each secret-key setting from `env`: VANTU_SRC_SECRET_KEY and
// VANTU_DEST_SECRET_KEY, or the file named by VANTU_SRC_SECRET_KEY_FILE and
// VANTU_DEST_SECRET_KEY_FILE (a mounted Secret; one trailing line break is
// dropped). Throws PlanError when a key is missing or empty, or its file
// cannot be read.
nlohmann::json secret_keys_from(const Environment& env);

// Writes `keys` (setting name -> value) into the `migration.conf` of
// `shard_dir`, which stays readable by its owner only. Throws PlanError.
void put_secret_keys(const std::filesystem::path& shard_dir, const nlohmann::json& keys);
