#pragma once

#include <optional>
#include <string>

#include "common/one_shot_event.h"

inline constexpr const char* RESULTS_FILE = "migration_results.txt";

// The line a run leaves in the results file: the result text unchanged when
// it begins with "bucket:", else "bucket: <bucket> | <result>"; an absent
// bucket or result reads "None".
std::string results_line(const std::optional<std::string>& bucket_name, const std::optional<std::string>& result);

// Sets the start event, then appends the run's line to the results file in
// one write. Failures are logged; never throws.
void migration_results(OneShotEvent& start_event, const std::optional<std::string>& bucket_name,
                       const std::optional<std::string>& result);
