#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "backend/http/transport.h"

namespace http {

// A request as the REST client is about to send it, in the terms that the
// services' signatures cover: the object API's bucket and raw key, and the
// encoded path and Host of the address actually used.
struct OutgoingRequest {
  std::string method;
  std::string bucket;  // raw; empty for calls on the service itself
  std::string key;     // raw; empty for calls on the bucket
  std::string host;    // the Host header that the transport sends
  std::string path;    // encoded, as sent
  Headers query;       // raw (unencoded) names and values
  Headers headers;     // as sent, without Host
  std::string_view body;
};

// Authenticates requests: adds its headers (dates, content hashes,
// Authorization) to a request about to be sent at `now`. One signer serves
// all threads of a process.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual void sign(OutgoingRequest& request, std::time_t now) const = 0;
};

}  // namespace http
