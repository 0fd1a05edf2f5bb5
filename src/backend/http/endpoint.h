#pragma once

#include <string>

namespace http {

// A service endpoint URL taken apart: "scheme://host[:port][/base]".
struct Endpoint {
  std::string origin;     // "scheme://host[:port]" as written
  std::string authority;  // host[:port] as the Host header names it (default port dropped)
  std::string host;       // without the port; an IPv6 literal keeps its brackets
  std::string base_path;  // "" or "/base", without a trailing "/"

  // Throws Failure for a text without a scheme.
  static Endpoint parse(const std::string& url);
};

// Whether a host is an IP address (v4, or v6 with or without brackets) or
// localhost: such hosts cannot carry a bucket in their name, so requests to
// them put the bucket in the path.
bool takes_path_style(const std::string& host);

}  // namespace http
