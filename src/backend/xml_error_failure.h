#pragma once

#include <optional>
#include <string>

#include "common/failures.h"
#include "backend/http/transport.h"

// The failure that an error answer of an S3-like service reports: its XML
// error body (Code, Message, RequestId, ...) read into a service error
// tagged `service` with the status, code and message, the error's fields and
// the request id (from the header `request_id_header`) kept as the payload;
// a 404 marks the object missing. Overload answers (5xx, 429, throttling
// codes) are coded Throttled, so the client sends them again. nullopt for a
// success.
std::optional<Failure> xml_error_failure(const std::string& service, const char* request_id_header,
                                         const http::Response& response);
