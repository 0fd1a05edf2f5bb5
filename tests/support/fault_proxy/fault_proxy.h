#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "answer_mode.h"
#include "fault_plan.h"

class HttpStream;

// A loopback HTTP/1.1 proxy that forwards requests byte for byte (request
// line, Host and every other header, body framing) to one upstream server
// and spoils a share of them as its FaultPlan decides. Since nothing of the
// request changes, SigV4 signatures made for the proxy's address still
// verify at the upstream, which sees the same Host header.
class FaultProxy {
 public:
  struct Options {
    std::string listen_host = "127.0.0.1";
    int listen_port = 0;  // 0 picks a free port
    std::string upstream_host = "127.0.0.1";
    int upstream_port = 0;
    uint64_t seed = 1;
    FaultRates rates;
    int stall_ms = 2000;
    int retry_after_s = 1;
    AnswerMode answers = AnswerMode::kNone;  // how every fitting answer is bent
  };

  explicit FaultProxy(Options options);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Binds and starts accepting; false with `error` set when it cannot bind.
  bool start(std::string& error);
  void stop();
  int port() const { return port_; }
  uint64_t requests() const { return plan_.requests(); }
  uint64_t injected(Fault fault) const { return counts_[static_cast<size_t>(fault)].load(); }
  std::string summary() const;

 private:
  void accept_loop();
  void serve(int client_fd);
  bool next_request(HttpStream& client, std::string& head);

  Options options_;
  FaultPlan plan_;
  std::array<std::atomic<uint64_t>, 6> counts_{};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> object_reads_{0};  // GET answers whose bodies were bent so far
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::thread acceptor_;
};
