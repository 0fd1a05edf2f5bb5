#pragma once

#include <string>
#include <string_view>

#include "backend/request_to_sign.h"

// The native header signature of the OBS service ("OBS <access key>:<base64
// HMAC-SHA1>"). Knows only canonical requests and keys, nothing of HTTP or
// of the OBS API.
namespace obs_signer {

// Whether a query parameter (any case) is a sub-resource the signature
// covers; listing parameters such as marker, prefix, max-keys and
// encoding-type are not.
bool is_signed_subresource(std::string_view name);

// The encoded path ("/bucket/a%20b", "/bucket/" or "/") followed by the
// signed sub-resources, names and values raw, an empty value as a bare
// name, in the order of their encoded name=value texts.
std::string canonical_resource(const signing::Request& request);

// METHOD \n Content-MD5 \n Content-Type \n Date (empty when x-obs-date is
// sent) \n, the x-obs- headers lower-cased and sorted as name:value lines
// (values trimmed, repeated names joined by commas), then the canonical
// resource.
std::string string_to_sign(const signing::Request& request);

std::string authorization(const signing::Request& request, const signing::Credentials& creds);

}  // namespace obs_signer
