#pragma once

#include <string>
#include <vector>

#include "verify/verify_run.h"

// The command line of `vantu-verify`; throws PlanError for anything else.
// A folder stands for the migration.conf inside it (a shard folder).
VerifyOptions parse_verify_options(const std::vector<std::string>& args);
