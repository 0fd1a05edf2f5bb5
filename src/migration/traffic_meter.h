#pragma once

#include "backend/http/traffic_policy.h"
#include "migration/counter.h"

// The traffic policy of a run's processes: counts every request into the
// run's shared memory and paces it by the limits kept there.
class TrafficMeter : public http::TrafficPolicy {
 public:
  explicit TrafficMeter(VantuCounter& counter);
  void before_send(int64_t body_bytes) override;
  void after_receive(int64_t body_bytes) override;
  void on_answer(std::string_view operation, long status) override;
  void on_retry() override;
  void on_throttled() override;

 private:
  RunTraffic& traffic_;
};

// While it lives, every request that this process sends is metered against
// the traffic of `counter`, which must outlive it. Requests still running
// when it ends must be over before it does (a run ends its metering once
// its pool has been joined and its listing is over).
class RequestMetering {
 public:
  explicit RequestMetering(VantuCounter& counter);
  ~RequestMetering();
  RequestMetering(const RequestMetering&) = delete;
  RequestMetering& operator=(const RequestMetering&) = delete;

 private:
  TrafficMeter meter_;
  http::TrafficPolicy* replaced_;
};
