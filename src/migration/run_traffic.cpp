/*
 * Keeps the run's request counts in a table of operation by status class, which all processes
 * raise with atomic additions. init() writes with plain stores, so it must finish before anyone
 * counts.
 */
#include "migration/run_traffic.h"

#include <algorithm>
#include <cctype>

void RunTraffic::init() {
  for (auto& row : requests) std::fill(std::begin(row), std::end(row), 0);
  retries = 0;
  throttled = 0;
  bytes_read = 0;
  bytes_written = 0;
  objects_in_flight = 0;
  read_bandwidth.init();
  write_bandwidth.init();
  request_rate.init();
}

// Services spell some names in their own case ("GetObjectACL"), so names
// are matched without regard to case.
int RunTraffic::operation_index(std::string_view operation) {
  const auto same = [](std::string_view a, std::string_view b) {
    // The characters are passed as unsigned char because tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  };
  for (int i = 0; i < kOperationCount - 1; ++i)
    if (same(kOperations[i], operation)) return i;
  return kOperationCount - 1;
}

int RunTraffic::status_class_index(long status) {
  // 404 gives 404 / 100 - 1 = 3, the "4xx" column. 0 and any status outside 100 to 599 go to
  // "none".
  if (status >= 100 && status < 600) return static_cast<int>(status / 100) - 1;
  return kStatusClassCount - 1;
}

void RunTraffic::note_request(std::string_view operation, long status) {
  add_shared(requests[operation_index(operation)][status_class_index(status)], 1);
}

void RunTraffic::note_retry() { add_shared(retries, 1); }

void RunTraffic::note_throttled() { add_shared(throttled, 1); }
