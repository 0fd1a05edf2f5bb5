/*
 * Turns an answer of an S3-protocol service into a Failure, or into nothing when the answer is a
 * success. Both public functions first reduce the answer to a code, a message and the error's
 * fields, then classify it as not found, throttled or rejected. They differ in what counts as not
 * found and in how much of the answer the payload keeps.
 */
#include "backend/s3/s3_error_parser.h"

#include <set>
#include <string>

#include "backend/s3/s3_xml.h"

namespace s3errors {

namespace {

// These codes mark an overload even under a status that does not show it, such as RequestTimeout,
// which S3 sends with a 400.
const std::set<std::string> THROTTLING_CODES = {
    "SlowDown", "RequestTimeout", "RequestTimeoutException", "Throttling", "ThrottlingException",
    "ThrottledException", "RequestThrottledException", "RequestThrottled", "TooManyRequestsException",
    "RequestLimitExceeded", "BandwidthLimitExceeded", "PriorRequestNotComplete", "InternalError",
    "ServiceUnavailable", "TransactionInProgressException", "EC2ThrottledException"};

// An error answer with its code and message; an answer without an error
// document carries its status as the code and its reason as the message.
struct ErrorAnswer {
  std::string code;
  std::string message;
  Value::Dict error;  // every child of <Error>
};

std::optional<ErrorAnswer> error_answer(const http::Call& call, const http::Response& response) {
  const bool failed = response.status >= 300;
  // CompleteMultipartUpload may answer 200 and still carry an error document.
  std::optional<s3xml::ErrorDocument> doc;
  // A successful body is searched only for a POST, so an object whose content holds "<Error" is
  // not taken for a failure when a GET reads it.
  if (failed || (call.method == "POST" && response.body.find("<Error") != std::string::npos))
    doc = s3xml::parse_error(response.body);
  if (!failed && !doc) return std::nullopt;
  if (!doc) {
    const std::string code = std::to_string(response.status);
    // A HEAD answer has no body and so ends up here: a 404 gives the code "404".
    return ErrorAnswer{code, response.reason, Value::Dict{{{"Code", Value(code)}, {"Message", Value(response.reason)}}}};
  }
  return ErrorAnswer{doc->code, doc->message, doc->fields.as_dict()};
}

bool overloaded(const http::Response& response, const std::string& code) {
  return response.status >= 500 || response.status == 429 || THROTTLING_CODES.count(code);
}

FailureCode code_of(bool not_found, bool overloaded) {
  // Tested first, so a missing object is not reported as throttled even when its code is in the
  // throttling list.
  if (not_found) return FailureCode::NotFound;
  return overloaded ? FailureCode::Throttled : FailureCode::Rejected;
}

std::string text_of(const http::Call& call, const ErrorAnswer& answer) {
  return "An error occurred (" + answer.code + ") when calling the " + call.operation +
         " operation: " + answer.message;
}

}  // namespace

std::optional<Failure> nuv_failure(const http::Call& call, const http::Response& response) {
  auto answer = error_answer(call, response);
  if (!answer) return std::nullopt;
  Failure failure(text_of(call, *answer),
                  code_of(response.status == 404, overloaded(response, answer->code)));
  failure.service = NUV_SERVER;
  failure.status = Value(response.status);
  failure.error_code = answer->code;
  // An empty message does not overwrite the one the failure already has.
  if (!answer->message.empty()) failure.message = answer->message;
  Value::Dict metadata{{{"HTTPStatusCode", Value(response.status)}}};
  if (const auto* id = response.header("x-amz-request-id")) metadata.items.emplace_back("RequestId", Value(*id));
  // The error fields are moved out here, so `answer->error` must not be read afterwards.
  failure.payload =
      Value(Value::Dict{{{"Error", Value(std::move(answer->error))}, {"ResponseMetadata", Value(std::move(metadata))}}});
  return failure;
}

std::optional<Failure> uvs_failure(const http::Call& call, const http::Response& response) {
  auto answer = error_answer(call, response);
  if (!answer) return std::nullopt;
  // Compares the code, not the status: a 404 whose document says NoSuchKey is Rejected here, while
  // nuv_failure makes it NotFound.
  Failure failure(text_of(call, *answer), code_of(answer->code == "404", overloaded(response, answer->code)));
  failure.service = UVS_SERVER;
  const Value error(std::move(answer->error));
  const Value message = error.get("Message");
  if (!message.is_none() && !message.str().empty()) failure.message = message.str();
  failure.payload = error;
  return failure;
}

}  // namespace s3errors
