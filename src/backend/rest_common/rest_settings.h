#pragma once

#include <string>

#include "backend/http/rest_client.h"

// What the clients of the bucket services set alike in their REST settings.
namespace rest_common {

// `endpoint` as a URL: as given when it names a scheme, else after `scheme`
// ("http://" or "https://").
inline std::string with_scheme(const std::string& endpoint, const char* scheme) {
  return endpoint.find("://") == std::string::npos ? scheme + endpoint : endpoint;
}

// The client's waits (connect and read timeouts, the pause between tries)
// onto the REST client's settings.
template <class ClientSettings>
void copy_waits(const ClientSettings& client, http::RestClient::Settings& rest) {
  rest.connect_timeout_s = client.connect_timeout_s;
  rest.read_timeout_s = client.read_timeout_s;
  rest.sleep = client.sleep;
}

}  // namespace rest_common
