/*
 * Turns an HTTP answer into a `Failure`, or into nothing below status 300. The code and message
 * come from the XML body when it parses, else from the status and reason, and the same pair feeds
 * the details, the service error and the test for overload.
 */
#include "backend/xml_error_failure.h"

#include <set>

#include "backend/rest_common/answers.h"

namespace {

bool overloaded(long status, const std::string& code) {
  static const std::set<std::string> throttling = {"SlowDown", "RequestTimeout", "InternalError",
                                                   "ServiceUnavailable", "QpsLimitExceeded"};
  return status >= 500 || status == 429 || throttling.count(code) > 0;
}

}  // namespace

std::optional<Failure> xml_error_failure(const std::string& service, const char* request_id_header,
                                         const http::Response& response) {
  if (response.status < 300) return std::nullopt;
  std::optional<rest_common::ErrorDocument> doc;
  // A body that does not parse leaves `doc` empty instead of losing the failure to an exception.
  try {
    doc = rest_common::parse_error(response.body);
  } catch (const std::exception&) {
  }
  // An answer without an error body (a HEAD, or a proxy's page) names its
  // status as the code.
  std::string code = doc ? doc->code : std::to_string(response.status);
  std::string message = doc ? doc->message : response.reason;
  Value::Dict details{{{"status", Value(response.status)}, {"code", Value(code)}, {"message", Value(message)}}};
  // Code and Message are in the details already; adding them again would repeat their keys.
  if (doc)
    for (auto& [name, value] : doc->fields.as_dict().items)
      if (name != "Code" && name != "Message") details.items.emplace_back(name, value);
  if (const auto* id = response.header(request_id_header)) details.items.emplace_back("request-id", Value(*id));
  Failure failure = error_answer_failure(service, response.status, code, message, Value(std::move(details)));
  // A 404 is not recoded even if its body names a throttling code such as SlowDown.
  if (response.status != 404 && overloaded(response.status, code)) failure.code = FailureCode::Throttled;
  return failure;
}
