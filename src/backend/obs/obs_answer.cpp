/*
 * Turns an HTTP response into an ObsAnswer, and an error answer into a Failure. obs_answer_of
 * consumes the response; the two failure builders then read only the ObsAnswer, one its reason
 * phrase and headers, the other the fields parsed from the error body.
 */
#include "backend/obs/obs_answer.h"

#include "backend/obs/obs_failures.h"
#include "backend/obs/obs_headers.h"
#include "backend/rest_common/answers.h"

namespace {

constexpr const char* MISSING = "None";

}  // namespace

const std::string* ObsAnswer::last(std::string_view name) const {
  const std::string* found = nullptr;
  // No early exit, so a repeated name yields its last value. The pointer refers into `headers` and
  // holds only while they stay unchanged.
  for (const auto& [n, v] : headers)
    if (n == name) found = &v;
  return found;
}

ObsAnswer obs_answer_of(http::Response&& response) {
  ObsAnswer a;
  a.status = response.status;
  a.reason = std::move(response.reason);
  a.headers = obs_headers::readable(response.headers);
  a.standard_headers = read_standard_headers(response.headers, HeaderDialect::OBS);
  a.length_mismatch = response.length_mismatch;
  a.announced_length = response.announced_length;
  if (a.failed() && !response.body.empty()) {
    if (const auto doc = rest_common::parse_error(response.body)) {
      a.error_code = doc->code;
      a.error_message = doc->message;
    }
  }
  // Moved only now, since parse_error above still has to read it.
  a.body = std::move(response.body);
  return a;
}

Failure head_error_failure(const ObsAnswer& answer) {
  const std::string* message = answer.last("error-message");
  return obs_failures::error_answer_failure(std::to_string(answer.status),
                                            answer.reason.empty() ? MISSING : answer.reason,
                                            message ? *message : std::string());
}

Failure body_error_failure(const ObsAnswer& answer) {
  const auto present = [](const std::optional<std::string>& text) {
    // An element that is present but empty counts as missing too: an empty code is reported as
    // "None".
    return text && !text->empty() ? *text : std::string(MISSING);
  };
  return obs_failures::error_answer_failure(std::to_string(answer.status), present(answer.error_code),
                                            present(answer.error_message));
}
