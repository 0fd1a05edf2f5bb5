#pragma once

#include <string>

#include "common/failures.h"

namespace obs_failures {

// The failure of an OBS error answer. Its one message reads
// "OBS_ERROR:<status>:<code>:<message>"; the record gets the status as a
// text, the code, and the message up to its first colon. Every error answer
// is worth another attempt, a 404 included, which marks the object missing.
Failure error_answer_failure(const std::string& status, const std::string& code, const std::string& message);

}  // namespace obs_failures
