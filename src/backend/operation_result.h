#pragma once

#include <string>
#include <variant>

#include "backend/types.h"
#include "common/value.h"

// The fields of a result that the failure families set.
struct ResultFields {
  int state = -1;                   // 0 success, -2 not found, -1 other failure
  std::string type = "UNKNOWN";     // client family of the last failure
  Value error_status = Value("");   // status code (number), OBS status (text) or ""
  std::string error_code;
  Value errmsg = Value("");         // text or argument list
  // The last failure had already used up the retries of a lower layer, so
  // the caller's own attempts would only repeat them.
  bool retries_spent = false;
  // The last failure says the object changed since the read was pinned to
  // it (FailureCode::PreconditionFailed): no attempt can change that.
  bool precondition_failed = false;

  static constexpr int SUCCESS = 0;
  static constexpr int NOT_FOUND = -2;
  static constexpr int FAILURE = -1;

  bool ok() const { return state == SUCCESS; }
  bool not_found() const { return state == NOT_FOUND; }
  // errmsg written as text, as callers log it and record it.
  std::string errmsg_text() const { return errmsg.str(); }
};

// What every public backend operation returns. `msg` holds the operation's
// value of type T on success and the failure's payload otherwise.
template <class T>
struct OperationResult : ResultFields {
  std::variant<Value, T> msg{Value("unknown")};

  const T& value() const { return std::get<T>(msg); }
  T& value() { return std::get<T>(msg); }

  // The record as log lines show it: {'state': -1, 'msg': ..., ...}.
  std::string to_string() const {
    const Value msg_value =
        std::holds_alternative<T>(msg) ? to_value(std::get<T>(msg)) : std::get<Value>(msg);
    return "{'state': " + std::to_string(state) + ", 'msg': " + msg_value.repr() +
           ", 'type': " + Value(type).repr() + ", 'error_status': " + error_status.repr() +
           ", 'error_code': " + Value(error_code).repr() + ", 'errmsg': " + errmsg.repr() + "}";
  }
};
