// A single-threaded HTTP/1.1 server on loopback for the null-cloud benchmark:
// keep-alive connections on one epoll loop, bodies by Content-Length or
// chunked, "Expect: 100-continue" answered. Small enough that its own cost
// stays far below the client's it serves.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nullcloud {

struct Request {
  std::string_view method;
  std::string path;  // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded, in order
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;

  // The value of query parameter NAME; nullptr when absent ("?acl" gives "").
  const std::string* param(std::string_view name) const;
  // The value of header NAME (any case); empty when absent.
  std::string_view header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string headers;  // extra header lines, each ending in "\r\n"
  std::string body;     // sent for every method but HEAD; its length is announced either way
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void handle(const Request& request, Response& response) = 0;
};

// Serves 127.0.0.1:PORT with HANDLER until SIGTERM or SIGINT; every answer
// names SERVER_NAME in its Server header. Returns the process exit status.
int serve(int port, std::string_view server_name, Handler& handler);

// "%XX" sequences decoded; a malformed one is kept as it is.
std::string percent_decode(std::string_view text);

// Text made safe inside an XML element.
std::string xml_escape(std::string_view text);

}  // namespace nullcloud
