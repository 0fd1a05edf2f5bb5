/*
 * Keeps a process-wide policy pointer without owning it; release and acquire let readers see the
 * policy fully built.
 */
#include "backend/http/traffic_policy.h"

#include <atomic>

namespace http {

namespace {

std::atomic<TrafficPolicy*> process_policy{nullptr};

}  // namespace

void set_traffic_policy(TrafficPolicy* policy) { process_policy.store(policy, std::memory_order_release); }

TrafficPolicy* traffic_policy() { return process_policy.load(std::memory_order_acquire); }

}  // namespace http
