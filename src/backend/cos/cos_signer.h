#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "backend/request_to_sign.h"

// The COS request signature (q-sign-algorithm=sha1&q-ak=...&q-signature=...),
// sent as the Authorization header. Knows only canonical requests and keys,
// nothing of HTTP or of the COS API.
namespace cos_signer {

// "<start>;<end>" in epoch seconds: the time span the signature is good for.
std::string key_time(std::time_t start, std::time_t end);

// Whether a header is signed: the service's own x-cos- and x-ci- headers
// and the standard headers it lets a signature cover (Host, Content-Type,
// Range, ...). Headers with an empty value are never signed.
bool is_signed_header(std::string_view name);

// The lower-cased, encoded names of the signed headers and of the query
// parameters, sorted and joined by ";" (q-header-list, q-url-param-list).
std::string header_list(const signing::Request& request);
std::string url_param_list(const signing::Request& request);

// method (lower case) \n pathname \n params \n headers \n, where the
// pathname is the decoded path of the request as sent ("/" followed by the
// raw key for virtual-host requests, "/bucket/key" or "/bucket" for
// path-style ones), and params and headers are name=value pairs, names
// encoded then lower-cased, values encoded, sorted by name and joined by "&".
std::string format_string(const signing::Request& request, std::string_view pathname);

// sha1 \n key time \n hex SHA-1 of the format string \n
std::string string_to_sign(const std::string& format_string, const std::string& key_time);

// The Authorization header value; the sign time is the key time.
std::string authorization(const signing::Request& request, const signing::Credentials& creds,
                          const std::string& key_time, std::string_view pathname);

}  // namespace cos_signer
