#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The `migration.conf` of one shard: the planned run's settings with its
// scope replaced by the shard's key-list file (Files mode). The time window,
// destination prefix, ACL and class rules and every other setting stay, so
// each shard's run applies them itself.
// The conflict mode stays as planned too: a restarted shard resumes down
// its key list where the killed run was durably done, so it does not need
// "COMPARE" to pass over what that run copied.
nlohmann::json shard_config(const nlohmann::json& planned, const std::string& key_file);

// The checks a configuration must pass before it is split: the tool's own
// validation, and no retry run (a retry set is already a key list). Throws
// PlanError.
void check_plannable(const nlohmann::json& planned);
