#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/request_to_sign.h"

// The two header signatures of the OSS service. Knows only canonical
// requests and keys, nothing of HTTP or of the OSS API.
//
// V4 (OSS4-HMAC-SHA256) is used whenever the region can be told from the
// endpoint; the older V1 (HMAC-SHA1) otherwise, for older accounts and
// compatible private deployments.
namespace oss_signer {

inline constexpr const char* UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

// The region of an endpoint host such as "oss-cn-hangzhou.aliyuncs.com",
// "oss-cn-hangzhou-internal.aliyuncs.com" or "bucket.oss-cn-hangzhou.aliyuncs.com"
// ("cn-hangzhou"); a scheme and a port around the host are ignored. None for
// any other host, and for the global acceleration endpoints, which have no
// region to sign for.
std::optional<std::string> region_from_endpoint(std::string_view endpoint);

// "Tue, 15 Dec 2026 22:03:26 GMT" (V1) and "20261215T220326Z" (V4) for `t`.
std::string v1_date(std::time_t t);
std::string v4_date(std::time_t t);

// --- V1: "OSS <access key>:<base64 HMAC-SHA1>" ---

// Whether a query parameter is a sub-resource that V1 signs; the others
// (marker, prefix, max-keys, encoding-type, ...) travel unsigned.
bool is_signed_subresource(std::string_view name);

// "/bucket/raw key" (or "/bucket/", "/") followed by the signed
// sub-resources sorted by name, values raw, an empty value as a bare name.
std::string canonical_resource_v1(const signing::Request& request);

// VERB, Content-MD5, Content-Type, the date (x-oss-date when the request
// has it, else Date), the x-oss- headers lower-cased and sorted, then the
// canonical resource. Header values are signed trimmed.
std::string string_to_sign_v1(const signing::Request& request);

std::string authorization_v1(const signing::Request& request, const signing::Credentials& creds);

// --- V4: "OSS4-HMAC-SHA256 Credential=...,AdditionalHeaders=...,Signature=..." ---

// The request must carry x-oss-date (v4_date) and x-oss-content-sha256
// (UNSIGNED_PAYLOAD or the body's hex SHA-256). Content-Type, Content-MD5
// and every x-oss- header are always signed; `additional_headers` names
// further headers of the request to sign (such as "host").
std::string canonical_request_v4(const signing::Request& request,
                                 const std::vector<std::string>& additional_headers = {});
std::string string_to_sign_v4(const std::string& canonical_request, const std::string& date, const std::string& region);
std::string authorization_v4(const signing::Request& request, const signing::Credentials& creds,
                             const std::string& region, const std::vector<std::string>& additional_headers = {});

}  // namespace oss_signer
