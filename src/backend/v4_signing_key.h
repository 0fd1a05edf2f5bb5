#pragma once

#include <string>
#include <string_view>

namespace signing {

// The key of a "V4" signature (AWS SigV4, OSS V4): HMAC-SHA256 chained from
// `prefix` + `secret` over the day ("20240501"), the region, the service and
// the closing word (e.g. "aws4_request"). It changes once a day, so each
// thread keeps the last few it derived: one thread signs for the source and
// the destination in turn, and two accounts must not push each other's key
// out on every request. The reference holds until the thread's next call.
const std::string& v4_signing_key(std::string_view prefix, const std::string& secret, std::string_view day,
                                  std::string_view region, std::string_view service, std::string_view closing);

}  // namespace signing
