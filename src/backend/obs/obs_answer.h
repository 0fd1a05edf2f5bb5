#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/standard_headers.h"
#include "common/failures.h"
#include "backend/http/transport.h"

// An answer of the OBS service as the OBS client hands it back, whatever its
// status: error answers are data here, and the backend decides which of
// them fail (every status of 300 or more).
struct ObsAnswer {
  long status = 0;
  std::string reason;        // the reason phrase
  http::Headers headers;     // rewritten by obs_headers::readable
  // Read from the headers as received, before the rewrite, so that no value
  // is percent-decoded.
  StandardHeaders standard_headers;
  std::string body;
  // From an XML error body; unset when the answer has none (every head).
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  // A download whose announced length differs from the expected one comes
  // back unread, with the announced length.
  bool length_mismatch = false;
  int64_t announced_length = -1;

  bool failed() const { return status >= 300; }
  // The value of the last header named `name` (after the rewrite), or null.
  const std::string* last(std::string_view name) const;
};

ObsAnswer obs_answer_of(http::Response&& response);

// The failure of an error answer to an object head: its reason phrase and
// the service's error-message header (empty when missing) take the places
// of the error code and message, since a head answer has no body.
Failure head_error_failure(const ObsAnswer& answer);
// The failure of any other error answer: the code and message of its XML
// error body, each "None" when missing.
Failure body_error_failure(const ObsAnswer& answer);
