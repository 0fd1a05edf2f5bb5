/*
 * Derives the configuration of a shard from the planned one, and refuses with PlanError a
 * configuration that cannot be split.
 */
#include "shard/shard_config.h"

#include "common/config.h"
#include "common/settings.h"
#include "shard/plan_error.h"

nlohmann::json shard_config(const nlohmann::json& planned, const std::string& key_file) {
  nlohmann::json conf = planned;
  conf["srcMigrationType"] = "Files";
  conf["srcMigrateFiles"] = nlohmann::json::array({key_file});
  // Erasing a setting that is absent does nothing.
  conf.erase("srcMigrateFolder");
  conf.erase("srcMigratePrefix");
  conf.erase("startMarker");
  return conf;
}

void check_plannable(const nlohmann::json& planned) {
  const auto [ok, message] = config::check_param_in_config(planned);
  if (!ok) throw PlanError("the migration.conf configuration file is incorrect, msg: " + message);
  // Read only after validation, so a malformed configuration is reported as such first.
  if (settings::text_or(planned, "failRetryMode", "False") == "True")
    throw PlanError("a retry run (failRetryMode \"True\") cannot be planned: its failure files already name the keys");
}
