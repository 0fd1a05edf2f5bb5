#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/config_limits.h"
#include "common/unique_fd.h"

// A small HTTP server for Prometheus: GET /metrics answers with the text
// that `body` makes at that moment; every other path is not found. One
// request at a time, each on a connection of its own.
class MetricsServer {
 public:
  using Body = std::function<std::string()>;

  // Listens on `address` (port 0 picks a free one). Throws
  // std::runtime_error, saying why, when it cannot.
  MetricsServer(const config::ListenAddress& address, Body body);
  // Stops serving and waits for the serving thread.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return port_; }

 private:
  void serve();
  void answer(int connection);

  Body body_;
  UniqueFd listen_fd_;
  UniqueFd wake_read_, wake_write_;  // a byte written here stops the serving thread
  int port_ = 0;
  std::thread thread_;
};
