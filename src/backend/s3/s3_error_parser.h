#pragma once

#include <optional>

#include "common/failures.h"
#include "backend/http/rest_client.h"

// The failures that S3-protocol answers report, in the two ways the
// S3-protocol clients report them.
namespace s3errors {

// The S3 source's and the destination's client: tagged NUV, with the
// answer's status, error code and message, the whole parsed answer kept as
// the payload; a 404 is a missing object.
std::optional<Failure> nuv_failure(const http::Call& call, const http::Response& response);

// The UVS client: tagged UVS, only the error part (Code, Message, ...) kept
// as the payload; a missing object is one whose Code is "404" (the status
// that an answer without an error document carries as its code).
std::optional<Failure> uvs_failure(const http::Call& call, const http::Response& response);

}  // namespace s3errors
