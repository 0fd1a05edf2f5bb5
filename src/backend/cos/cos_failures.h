#pragma once

#include <string>

#include "common/failures.h"

// The failures of the COS client that carry no service answer. Error
// answers are error_answer_failure(COS_SERVER, ...).
namespace cos_failures {

inline constexpr const char* CLIENT_ERROR_CODE = "CosClientError";

// The client failed on its side (connection, time-out, bad input); a
// connect timeout is tried again.
inline Failure client_failure(std::string message, bool connect_timed_out) {
  Failure failure(std::move(message), connect_timed_out ? FailureCode::Timeout : FailureCode::Failed);
  failure.service = COS_SERVER;
  failure.error_code = CLIENT_ERROR_CODE;
  return failure;
}

}  // namespace cos_failures
