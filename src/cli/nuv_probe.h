#pragma once

#include <nlohmann/json.hpp>
#include <string>

struct ProbeVerdict {
  bool is_nuv = false;
  // When not NUV: what the endpoint did, for the operator (such as
  // "could not be reached: Connection refused").
  std::string why;
};

// Sends one GET to the destination URL and tells whether the endpoint
// identifies itself as NUV (a status below 300 and a Server header holding
// "nuv"). Request failures are logged at ERROR; never throws.
ProbeVerdict probe_destination(const nlohmann::json& url);

inline bool nuv_verification(const nlohmann::json& url) { return probe_destination(url).is_nuv; }
