#pragma once

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/value.h"

// The failures that backends throw from their internal operations. Only the
// normaliser (`Exception_Handler::operate_process`) catches them, and it
// decides each one's fields and whether it is retried by its type.

// Message texts the normaliser recognises inside plain failures.
inline constexpr const char* CONTENT_MISMACH = "range download error that content length mismathed";
inline constexpr const char* CONTENT_INCONSISTENT = "The CRC checksum between client and server is inconsistent";
inline constexpr const char* OBS_ERROR_MARK = "OBS_ERROR";

// A failure with its argument list. Backends raise it with one message text;
// anything not more specific is treated as a plain failure.
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string message) : Failure(ArgList{Value(std::move(message))}) {}
  explicit Failure(ArgList args)
      : std::runtime_error(args.empty() ? std::string() : args.front().str()), args_(std::move(args)) {}

  const ArgList& args() const { return args_; }
  Value args_value() const { return Value::tuple(args_); }
  // Text of the first argument; empty for an empty list.
  std::string first_arg() const { return args_.empty() ? std::string() : args_.front().str(); }

 private:
  ArgList args_;
};

// The argument list of any failure: a Failure's own, (errno, 'text') for a
// system error, else its description as the one value.
inline Value failure_args(const std::exception& e) {
  if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->args_value();
  if (const auto* s = dynamic_cast<const std::system_error*>(&e))
    return Value::tuple({Value(s->code().value()), Value(s->code().message())});
  return Value::tuple({Value(std::string(e.what()))});
}

// The S3-protocol service answered with an error document.
class S3ServiceError : public Failure {
 public:
  // `status` is the HTTP status (None when missing); `response` the parsed
  // error answer kept as the record's payload.
  S3ServiceError(std::string text, Value status, std::string code, std::string message, Value response)
      : Failure(std::move(text)),
        status(std::move(status)),
        code(std::move(code)),
        message(std::move(message)),
        response(std::move(response)) {}
  Value status;
  std::string code;
  std::string message;
  Value response;
};

// The S3-protocol client got no usable answer (connection, time-out, ...).
class S3ClientError : public Failure {
 public:
  using Failure::Failure;
};

// The UVS service answered with an error; `error` holds at least Code and Message.
class UvsServiceError : public Failure {
 public:
  UvsServiceError(Value error, std::string text) : Failure(std::move(text)), error(std::move(error)) {}
  Value error;
};

// The UVS client timed out while connecting (not retried).
class UvsConnectTimeout : public Failure {
 public:
  using Failure::Failure;
};

// Any other failure of the UVS client.
class UvsClientError : public Failure {
 public:
  using Failure::Failure;
};

// The OSS service answered with an error.
class OssServiceError : public Failure {
 public:
  OssServiceError(long status, std::string code, std::string message, Value details)
      : Failure(std::move(message)), status(status), code(std::move(code)), details(std::move(details)) {}
  long status;
  std::string code;
  Value details;
};

// The OSS client got no answer; `body` is the description of what happened.
class OssRequestError : public Failure {
 public:
  explicit OssRequestError(std::string body) : Failure(body), body(std::move(body)) {}
  std::string body;
};

// The OSS client refused the call before sending it.
class OssClientError : public Failure {
 public:
  using Failure::Failure;
};

// The COS service answered with an error.
class CosServiceError : public Failure {
 public:
  CosServiceError(long status, std::string code, std::string message, Value details)
      : Failure(std::move(message)), status(status), code(std::move(code)), details(std::move(details)) {}
  long status;
  std::string code;
  Value details;
};

// The COS client failed on its side (connection, time-out, bad input).
class CosClientError : public Failure {
 public:
  using Failure::Failure;
};
