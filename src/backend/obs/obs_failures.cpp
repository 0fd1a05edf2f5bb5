/*
 * Turns an OBS error answer's status, code and message into a Failure, with only the exact text
 * "404" marking the object missing.
 */
#include "backend/obs/obs_failures.h"

namespace obs_failures {

Failure error_answer_failure(const std::string& status, const std::string& code, const std::string& message) {
  Failure failure("OBS_ERROR:" + status + ":" + code + ":" + message,
                  status == "404" ? FailureCode::NotYetFound : FailureCode::Unavailable);
  failure.service = OBS_SERVER;
  failure.status = Value(status);
  failure.error_code = code;
  // Without a colon, find returns npos and substr keeps the whole message.
  failure.message = message.substr(0, message.find(':'));
  return failure;
}

}  // namespace obs_failures
