#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>

// Listens on the IPv6 loopback address and relays every connection, byte for
// byte, to a port on 127.0.0.1: an IPv4-only test server reached through an
// endpoint such as "http://[::1]:<port>".
class Ipv6Relay {
 public:
  explicit Ipv6Relay(int target_port) : target_port_(target_port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Ipv6Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& pump : pumps_) pump.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // 0 when the host has no IPv6 loopback.
  int port() const { return port_; }
  std::string endpoint() const { return "http://[::1]:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }

  void pump(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      char buf[16384];
      // Until either side closes, or 10 s pass without a byte.
      while (!stop_ && ::poll(fds, 2, 10000) > 0) {
        const int from = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0 : 1;
        const ssize_t n = ::read(fds[from].fd, buf, sizeof buf);
        if (n <= 0 || ::send(fds[1 - from].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  int target_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::list<std::thread> pumps_;  // joined when the relay goes
};
