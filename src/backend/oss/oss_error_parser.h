#pragma once

#include <optional>

#include "common/failures.h"
#include "backend/http/rest_client.h"

// The failure that an OSS answer reports: the service's XML error body
// (Code, Message, RequestId, ...), or for an answer without a body the same
// document base64-encoded in its x-oss-err header, read into a service error tagged OSS with
// the status, code and message, the error's fields kept as the payload; a
// 404 marks the object missing. Overload answers (5xx, 429, throttling
// codes) are sent again by the client.
std::optional<Failure> oss_error_failure(const http::Call& call, const http::Response& response);
