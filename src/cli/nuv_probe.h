#pragma once

#include <nlohmann/json.hpp>

// Sends one GET to the destination URL and tells whether the endpoint
// identifies itself as NUV (a status below 300 and a Server header holding
// "nuv"). Request failures are logged at ERROR; never throws.
bool nuv_verification(const nlohmann::json& url);
