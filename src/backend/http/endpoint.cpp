/*
 * Splits an endpoint URL into the parts that requests are addressed with, and tells which hosts
 * need the bucket in the path. The parser cuts at the first slash after the scheme, trims the
 * authority, and derives the host from it last. The host test expects that bare host: with a port
 * attached, no address would be recognised.
 */
#include "backend/http/endpoint.h"

#include <arpa/inet.h>

#include "common/failures.h"

namespace http {

Endpoint Endpoint::parse(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw Failure("Invalid endpoint: " + url);
  Endpoint e;
  const auto path_start = url.find('/', scheme_end + 3);
  e.origin = url.substr(0, path_start);
  e.authority = url.substr(scheme_end + 3, path_start == std::string::npos ? std::string::npos
                                                                          : path_start - scheme_end - 3);
  e.base_path = path_start == std::string::npos ? "" : url.substr(path_start);
  while (!e.base_path.empty() && e.base_path.back() == '/') e.base_path.pop_back();
  // curl drops the default port from Host; the signature must name the same.
  const std::string default_port = url.compare(0, 8, "https://") == 0 ? ":443" : ":80";
  if (e.authority.size() > default_port.size() &&
      e.authority.compare(e.authority.size() - default_port.size(), default_port.size(), default_port) == 0)
    e.authority.resize(e.authority.size() - default_port.size());
  e.host = e.authority;
  if (e.host.starts_with('[')) {
    // An IPv6 literal: the port, if any, follows the closing bracket.
    if (const auto close = e.host.find(']'); close != std::string::npos) e.host.resize(close + 1);
  } else if (const auto colon = e.host.rfind(':'); colon != std::string::npos) {
    e.host.resize(colon);
  }
  return e;
}

bool takes_path_style(const std::string& host) {
  if (host == "localhost") return true;
  std::string bare = host;
  // inet_pton takes no brackets, so "[::1]" is tested as "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace http
