#include "backend/exception_handler.h"

#include <string>

#include "common/failures.h"

const Exception_Handler handler;

namespace {

constexpr const char* ERR_REQUEST_TIMEOUT_ERROR = "RequestTimeout";
constexpr const char* CONETENTS_MISMATCH_ERROR = "DownloadContentsMismatch";

// What a failure code means for the record: whether the object is missing,
// whether another attempt is made, and the fixed text that stands for the
// message (none: the service's message, else the argument list).
struct Treatment {
  bool not_found;
  bool retried;
  const char* errmsg;
};

Treatment treatment_of(FailureCode code) {
  switch (code) {
    case FailureCode::NotFound: return {true, false, nullptr};
    case FailureCode::NotYetFound: return {true, true, nullptr};
    case FailureCode::Unavailable: return {false, true, nullptr};
    case FailureCode::Timeout: return {false, true, ERR_REQUEST_TIMEOUT_ERROR};
    case FailureCode::Unreachable: return {false, false, ERR_REQUEST_TIMEOUT_ERROR};
    case FailureCode::ContentMismatch: return {false, true, CONETENTS_MISMATCH_ERROR};
    case FailureCode::Unsupported:
    case FailureCode::Rejected:
    case FailureCode::PreconditionFailed:
    case FailureCode::Throttled:
    case FailureCode::Failed: break;
  }
  return {false, false, nullptr};
}

// Some clients still name a refused pin only by its status, as a number or
// (OBS) as a text; their failures count as the object having changed all the
// same, while their own code keeps deciding whether they are tried again.
bool names_precondition_failed(const Failure& failure) {
  if (failure.code == FailureCode::PreconditionFailed) return true;
  constexpr long status = 412;
  return failure.status && (*failure.status == Value(status) || *failure.status == Value(std::to_string(status)));
}

bool apply(const Failure& failure, ResultFields& f, Value& payload) {
  payload = failure.payload ? *failure.payload : failure.args_value();
  if (!failure.service.empty()) f.type = failure.service;
  if (failure.status) f.error_status = *failure.status;
  if (failure.error_code) f.error_code = *failure.error_code;
  const Treatment t = treatment_of(failure.code);
  f.retries_spent = failure.retries_spent;
  f.precondition_failed = names_precondition_failed(failure);
  if (t.not_found) f.state = ResultFields::NOT_FOUND;
  if (t.errmsg)
    f.errmsg = Value(t.errmsg);
  else
    f.errmsg = failure.message ? Value(*failure.message) : failure.args_value();
  return t.retried && !failure.retries_spent;
}

}  // namespace

bool Exception_Handler::classify(const std::exception_ptr& failure, ResultFields& fields, Value& payload) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& e) {
    return apply(e, fields, payload);
  } catch (const std::exception& e) {
    return apply(Failure(std::string(e.what())), fields, payload);
  }
}
