/*
 * Answers HTTP requests for the metrics text on one background thread. The constructor binds the
 * socket, makes a wake pipe and starts the thread last; the thread then waits on both descriptors,
 * and reads, answers and closes one connection before accepting the next. The destructor writes a
 * byte to the pipe and joins. The body callback runs on the serving thread, so what it touches
 * must allow use from there.
 */
#include "progress/metrics_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/write_fully.h"

namespace {

// Checked before each read of up to 1024 bytes, so a head can reach 9216 bytes before it is
// refused.
constexpr size_t kMaxRequestHead = 8192;
constexpr int kRequestTimeoutMs = 2000;  // a client that says nothing for this long is dropped

// Binds a listening socket on the first address `host` resolves to that
// accepts it; returns no descriptor, with `why` set, when none does.
UniqueFd listen_on(const config::ListenAddress& address, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    why = std::string("cannot resolve ") + address.host + ": " + ::gai_strerror(rc);
    return {};
  }
  UniqueFd fd;
  // Stops at the first address that both binds and listens; a failed one is closed and the next is
  // tried.
  for (addrinfo* a = found; a && !fd; a = a->ai_next) {
    fd.reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 16) != 0) {
      // errno is saved before the reset, which may change it.
      why = std::strerror(errno);
      fd.reset();
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Asks the socket itself, because with port 0 the system picks the number. Returns 0 when the port
// cannot be told.
int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// The request line and headers, up to the blank line; empty when the
// client sent nothing usable in time.
std::string read_request_head(int fd) {
  std::string head;
  char buf[1024];
  // Searches the whole text again after each chunk, since the blank line may be split between two
  // reads. Bare newlines are accepted as well as CRLF.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kRequestTimeoutMs) <= 0) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the client closed its side; an unfinished head is then dropped without an answer.
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// Content-Length gives the size of the body even when with_body is false, as a HEAD answer carries
// the headers GET would get.
std::string reply(const char* status, const char* type, const std::string& body, bool with_body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         (with_body ? body : std::string());
}

// Sends without SIGPIPE (a scraper that hangs up must not end the run) and
// gives up on a client that takes no bytes for a while.
void send_all(int fd, std::string_view data) {
  const timeval timeout{kRequestTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  send_fully(fd, data);
}

}  // namespace

MetricsServer::MetricsServer(const config::ListenAddress& address, Body body) : body_(std::move(body)) {
  std::string why;
  listen_fd_ = listen_on(address, why);
  if (!listen_fd_)
    throw std::runtime_error("cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " + why);
  port_ = bound_port(listen_fd_.get());
  int wake_fds[2];
  if (::pipe2(wake_fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  wake_read_.reset(wake_fds[0]);
  wake_write_.reset(wake_fds[1]);
  // Started last, because serve() uses the listening socket and the pipe at once, and a throw
  // above must not leave a running thread behind.
  thread_ = std::thread([this] { serve(); });
}

// The byte stays in the pipe, so a thread busy with a request sees it at its next poll. The join
// waits for that request and keeps the members alive until the thread is done.
MetricsServer::~MetricsServer() {
  const char stop = 1;
  (void)!::write(wake_write_.get(), &stop, 1);
  thread_.join();
}

void MetricsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over a client that is already waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const UniqueFd connection(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    answer(connection.get());
  }
}

void MetricsServer::answer(int connection) {
  const std::string head = read_request_head(connection);
  if (head.empty()) return;
  const std::string line = head.substr(0, head.find_first_of("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, giving the 12 characters
  // "/metrics?x=1"; the query is cut off next. Without a second space the length is huge and
  // substr stops at the end of the line.
  const std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string path = target.substr(0, target.find('?'));
  std::string text;
  if (method != "GET" && method != "HEAD") {
    text = reply("405 Method Not Allowed", "text/plain", "only GET\n", true);
  } else if (path != "/metrics") {
    text = reply("404 Not Found", "text/plain", "the metrics are at /metrics\n", method == "GET");
  } else {
    std::string body;
    // An exception leaving the thread's function would end the whole process, so a failing body
    // becomes a 500 answer.
    try {
      body = body_();
      text = reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", body, method == "GET");
    } catch (const std::exception& e) {
      text = reply("500 Internal Server Error", "text/plain", std::string(e.what()) + "\n", method == "GET");
    }
  }
  send_all(connection, text);
}
