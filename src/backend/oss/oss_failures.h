#pragma once

#include <string>

#include "common/failures.h"

// The failures of the OSS client that carry no service answer. Error
// answers are error_answer_failure(OSS_SERVER, ...).
namespace oss_failures {

// The status values and codes that the client gives them.
inline constexpr long REQUEST_ERROR_STATUS = -2;
inline constexpr long CLIENT_ERROR_STATUS = -1;
inline constexpr const char* REQUEST_ERROR_CODE = "RequestError";
inline constexpr const char* CLIENT_ERROR_CODE = "ClientError";

// The request got no answer; `description` says what happened and is kept
// as the payload. A `retryable` one ("RequestTimeout") is tried again.
inline Failure request_failure(std::string description, bool retryable) {
  Failure failure(description, retryable ? FailureCode::Timeout : FailureCode::Failed);
  failure.service = OSS_SERVER;
  failure.status = Value(REQUEST_ERROR_STATUS);
  failure.error_code = REQUEST_ERROR_CODE;
  failure.payload = Value(std::move(description));
  return failure;
}

// The client refused the call before sending it.
inline Failure client_failure(std::string message) {
  Failure failure(std::move(message));
  failure.service = OSS_SERVER;
  failure.status = Value(CLIENT_ERROR_STATUS);
  failure.error_code = CLIENT_ERROR_CODE;
  return failure;
}

}  // namespace oss_failures
