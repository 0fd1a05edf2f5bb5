#pragma once

#include <cstdint>
#include <string>

#include "migration/counter.h"
#include "migration/run_traffic.h"

// Everything the metrics of a run show, read at one scrape.
struct RunSnapshot {
  double start_time = 0;  // epoch seconds
  bool listing_done = false;
  int64_t listed_keys = 0;
  MigrationInfo tallies{};
  int64_t bytes_read = 0;
  int64_t bytes_written = 0;
  int64_t requests[RunTraffic::kOperationCount][RunTraffic::kStatusClassCount]{};
  int64_t retries = 0;
  int64_t throttled = 0;
  int64_t objects_in_flight = 0;
  double download_rate = 0;  // bytes per second, over the last second
  double upload_rate = 0;
  double bandwidth_limit = 0;  // bytes per second in each direction; 0 for none
  double requests_limit = 0;   // requests per second; 0 for none
};

// The counters of `traffic` and the tallies and rates of `counter`; the
// scheduler's own values (start time, listing) are the caller's to fill.
RunSnapshot snapshot_of(VantuCounter& counter);

// The snapshot in the Prometheus text exposition format (version 0.0.4).
std::string exposition_text(const RunSnapshot& snapshot);
