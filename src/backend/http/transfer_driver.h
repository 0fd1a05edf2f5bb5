#pragma once

#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <vector>

namespace http {

// Runs one transfer at a time to its end on a multi handle of its own, which
// keeps the connections the transfers open. It waits on the transfer's
// sockets itself and tells curl which of them are ready, so curl need not
// poll them again before it reads or writes: curl_easy_perform would poll
// twice more per request (once before the transfer starts, once after each
// wait).
class TransferDriver {
 public:
  TransferDriver();  // throws std::runtime_error when curl cannot make the handle
  ~TransferDriver();
  TransferDriver(const TransferDriver&) = delete;
  TransferDriver& operator=(const TransferDriver&) = delete;

  // The transfer's result; `easy` is the driver's for the call only.
  CURLcode run(CURL* easy);

 private:
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* driver, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* driver);
  CURLMcode wait_and_act(int& running);

  CURLM* multi_;
  std::vector<pollfd> sockets_;  // what curl asked to be woken for
  std::vector<pollfd> ready_;
  // When curl wants to be called anyway. curl names a time only when it
  // changes, so it is kept as a point in time, not as the wait it named.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace http
