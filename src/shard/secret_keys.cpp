/*
 * Takes the two secret keys out of a configuration and puts them back from the environment or from
 * files. secret_keys_from gathers both keys and throws unless each is present, and put_secret_keys
 * merges such a set into a shard's configuration file.
 */
#include "shard/secret_keys.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/config_file.h"
#include "shard/plan_error.h"
#include "shard/private_files.h"

namespace fs = std::filesystem;

namespace {

// Drops one line break at most, "\n" or "\r\n": "abc\r\n" gives "abc", while "abc\n\n" keeps one
// "\n". Other white space stays part of the key.
std::string read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PlanError("cannot read the secret key file " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string key = text.str();
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return key;
}

// A non-empty _FILE variable wins over the plain one, and an empty key file is then an error with
// no fallback.
std::string secret_key(const Environment& env, const std::string& variable) {
  const auto file = env(variable + "_FILE");
  const auto key = file && !file->empty() ? std::optional(read_key_file(*file)) : env(variable);
  if (!key || key->empty()) throw PlanError("no secret key given: set " + variable + " or " + variable + "_FILE");
  return *key;
}

}  // namespace

nlohmann::json without_secret_keys(nlohmann::json conf) {
  // Assigning adds a setting that was absent, so both names exist afterwards.
  for (const char* name : SECRET_KEY_SETTINGS) conf[name] = "";
  return conf;
}

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

nlohmann::json secret_keys_from(const Environment& env) {
  return {{"srcSecretKey", secret_key(env, "VANTU_SRC_SECRET_KEY")},
          {"destSecretKey", secret_key(env, "VANTU_DEST_SECRET_KEY")}};
}

void put_secret_keys(const fs::path& shard_dir, const nlohmann::json& keys) {
  const fs::path path = shard_dir / CONFIG_FILE;
  nlohmann::json conf;
  try {
    conf = read_config_file(path.string());
  } catch (const std::exception& e) {
    throw PlanError("cannot read " + path.string() + ": " + e.what());
  }
  // Replaces only the settings named in `keys` and keeps the others.
  conf.update(keys);
  write_private_file(path, conf.dump(2) + "\n");
}
