#pragma once

#include <string>

namespace http {

// A service endpoint URL taken apart: "scheme://host[:port][/base]".
struct Endpoint {
  std::string origin;     // "scheme://host[:port]" as written
  std::string authority;  // host[:port] as the Host header names it (default port dropped)
  std::string host;       // without the port
  std::string base_path;  // "" or "/base", without a trailing "/"

  // Throws Failure for a text without a scheme.
  static Endpoint parse(const std::string& url);
};

// Whether a host is an IP address or localhost: no bucket sub-domain can
// resolve there, so requests name the bucket in the path.
bool takes_path_style(const std::string& host);

}  // namespace http
