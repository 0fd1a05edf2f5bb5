#include "migration/traffic_meter.h"

#include <chrono>
#include <thread>

#include "migration/run_traffic.h"

namespace {

void wait_ns(int64_t ns) {
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

}  // namespace

TrafficMeter::TrafficMeter(VantuCounter& counter) : traffic_(counter.traffic()) {}

void TrafficMeter::before_send(int64_t body_bytes) {
  const int64_t now = monotonic_ns();
  int64_t wait = traffic_.request_rate.reserve(1, now);
  if (body_bytes > 0) wait = std::max(wait, traffic_.write_bandwidth.reserve(static_cast<double>(body_bytes), now));
  wait_ns(wait);
}

// Bytes received are paid for afterwards: their number is known only now,
// and the wait holds this thread back from its next request instead.
void TrafficMeter::after_receive(int64_t body_bytes) {
  if (body_bytes > 0) wait_ns(traffic_.read_bandwidth.reserve(static_cast<double>(body_bytes), monotonic_ns()));
}

void TrafficMeter::on_answer(std::string_view operation, long status) { traffic_.note_request(operation, status); }

void TrafficMeter::on_retry() { traffic_.note_retry(); }

void TrafficMeter::on_throttled() { traffic_.note_throttled(); }

RequestMetering::RequestMetering(VantuCounter& counter) : meter_(counter), replaced_(http::traffic_policy()) {
  http::set_traffic_policy(&meter_);
}

RequestMetering::~RequestMetering() { http::set_traffic_policy(replaced_); }
