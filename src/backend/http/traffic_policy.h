#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// What the process does around every request it sends: count it and keep
// to the run's limits. The transport and the REST client call the one
// policy of the process; without one, requests go unmetered.
class TrafficPolicy {
 public:
  virtual ~TrafficPolicy() = default;
  // Before a request with `body_bytes` to send; may block to keep the pace.
  virtual void before_send(int64_t body_bytes) = 0;
  // After a request whose answer brought `body_bytes`; may block likewise.
  virtual void after_receive(int64_t body_bytes) = 0;
  // How a request of `operation` ended: its HTTP status, 0 for no answer.
  virtual void on_answer(std::string_view operation, long status) = 0;
  // The client sends a request again.
  virtual void on_retry() = 0;
  // The service asked the client to slow down.
  virtual void on_throttled() = 0;
};

// Sets the policy of the process (nullptr for none); it must outlive every
// request sent afterwards.
void set_traffic_policy(TrafficPolicy* policy);
TrafficPolicy* traffic_policy();

}  // namespace http
