#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/value.h"

// The failure that backends throw from their internal operations. Each
// service client builds it where the failure happens, naming what went wrong
// (its code) and what the service said; the normaliser
// (`Exception_Handler::operate_process`) turns the code into the record's
// state and the decision to try again, without knowing any service.

// The tags of the service clients, written into the record's `type`.
inline constexpr const char* NUV_SERVER = "NUV";
inline constexpr const char* OSS_SERVER = "OSS";
inline constexpr const char* COS_SERVER = "COS";
inline constexpr const char* OBS_SERVER = "OBS";
inline constexpr const char* UVS_SERVER = "UVS";

// The messages of the download length and checksum checks.
inline constexpr const char* CONTENT_MISMACH = "range download error that content length mismathed";
inline constexpr const char* CONTENT_INCONSISTENT = "The CRC checksum between client and server is inconsistent";
// The error code of a read that asked for an object's first bytes and got
// an answer that ignored the range.
inline constexpr const char* RANGE_IGNORED = "RangeIgnored";

enum class FailureCode {
  Failed,           // nothing more specific is known; not tried again
  Unsupported,      // the backend does not offer the operation; not tried again
  NotFound,         // the service says the object or bucket does not exist; not tried again
  NotYetFound,      // as NotFound, from a service whose reads may lag its listings: tried again
  Rejected,         // the service answered with another error; not tried again
  PreconditionFailed,  // the object changed since the read was pinned to it (412): not tried again
  Unavailable,      // the service answered with an error that another attempt may cure
  Throttled,        // the service is overloaded: its client waits and asks again, the normaliser does not
  Timeout,          // no connection could be made in time; tried again
  Unreachable,      // as Timeout, after the client's own long attempts: not tried again
  ContentMismatch,  // the body differs from what the service announced; tried again
};

// A failure with its argument list (one message text for the failures the
// backends raise themselves) and what its client knows about it. Unset
// fields leave the record's fields as they are.
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string message, FailureCode code = FailureCode::Failed)
      : Failure(ArgList{Value(std::move(message))}, code) {}
  explicit Failure(ArgList args, FailureCode code = FailureCode::Failed)
      : std::runtime_error(args.empty() ? std::string() : args.front().str()), code(code), args_(std::move(args)) {}

  const ArgList& args() const { return args_; }
  Value args_value() const { return Value::tuple(args_); }
  // Text of the first argument; empty for an empty list.
  std::string first_arg() const { return args_.empty() ? std::string() : args_.front().str(); }

  FailureCode code;
  std::string service;                    // NUV_SERVER, ...; empty for failures of no service client
  std::optional<Value> status;            // the HTTP status (a number), or the service's status text
  std::optional<std::string> error_code;  // the service's error code, or a fixed text of its client
  std::optional<std::string> message;     // the service's message; unset, the argument list stands for it
  std::optional<Value> payload;           // what the record keeps in `msg`; unset, the argument list
  // The client already spent its own retries on this failure: the layers
  // above fail at once instead of starting a fresh round of attempts.
  bool retries_spent = false;

 private:
  ArgList args_;
};

// The failure of a body whose length or checksum differs from the service's.
inline Failure content_mismatch(std::string message) {
  return Failure(std::move(message), FailureCode::ContentMismatch);
}

// A body of another length than expected: prints the line operators grep
// for, then fails with the length-mismatch text.
[[noreturn]] inline void fail_length_mismatch(int64_t length) {
  const std::string line = "error download ,content_length =  " + std::to_string(length) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  throw content_mismatch(CONTENT_MISMACH);
}

// The failure of a service's error answer: its status, error code and
// message (which stands in the record as it is, empty or not), the client's
// view of the error kept as the payload; a 404 marks the object missing, a
// 412 an object replaced since the read was pinned to it.
inline Failure error_answer_failure(std::string service, long status, std::string code, std::string message,
                                    Value details) {
  const FailureCode kind = status == 404   ? FailureCode::NotFound
                           : status == 412 ? FailureCode::PreconditionFailed
                                           : FailureCode::Rejected;
  Failure failure(message, kind);
  failure.service = std::move(service);
  failure.status = Value(status);
  failure.error_code = std::move(code);
  failure.message = std::move(message);
  failure.payload = std::move(details);
  return failure;
}

// The argument list of any failure: a Failure's own, (errno, 'text') for a
// system error, else its description as the one value.
inline Value failure_args(const std::exception& e) {
  if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->args_value();
  if (const auto* s = dynamic_cast<const std::system_error*>(&e))
    return Value::tuple({Value(s->code().value()), Value(s->code().message())});
  return Value::tuple({Value(std::string(e.what()))});
}
