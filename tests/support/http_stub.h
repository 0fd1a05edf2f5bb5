#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

// A TCP socket bound to a free loopback port, listening unless `backlog` is
// negative; `port` receives the port number.
inline int bind_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (backlog >= 0) ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback HTTP server for tests: answers every request with the text
// that `respond` builds from the request head, then closes the connection.
class HttpStub {
 public:
  using Responder = std::function<std::string(const std::string& request_head)>;

  explicit HttpStub(Responder respond) : respond_(std::move(respond)) {
    fd_ = bind_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static std::string answer(int status, const std::string& extra_headers, const std::string& body = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  // Reads the rest of the announced body, so that closing the connection
  // does not reset it under an answer the client has not read yet.
  static void read_body(int c, std::string& request, char* buf, size_t size) {
    const auto head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    std::string lower = request.substr(0, head_end);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return;
    const size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    const size_t wanted = head_end + 4 + length;
    while (request.size() < wanted) {
      pollfd cp{c, POLLIN, 0};
      if (::poll(&cp, 1, 2000) <= 0) break;
      const ssize_t n = ::read(c, buf, std::min(size, wanted - request.size()));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      read_body(c, head, buf, sizeof buf);
      const std::string reply = respond_(head);
      size_t off = 0;
      while (off < reply.size()) {
        const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  Responder respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
  int port = 0;
  ::close(bind_loopback(-1, port));
  return port;
}
