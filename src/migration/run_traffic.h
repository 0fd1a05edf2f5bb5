#pragma once

#include <cstdint>
#include <string_view>

#include "migration/token_bucket.h"

// The requests of a run as every process counts them, and the limits they
// all obey. Plain data in the run's shared memory, next to the counters.
struct RunTraffic {
  // The operations the backends send, in the order the metrics list them;
  // anything else is counted under the last, "Other".
  static constexpr std::string_view kOperations[] = {
      "HeadBucket",  "GetBucketAcl",          "GetBucketInfo", "ListObjects",  "HeadObject",
      "GetObject",   "GetObjectAcl",          "GetObjectTagging", "PutObject", "PutObjectAcl",
      "PutObjectTagging", "CreateMultipartUpload", "UploadPart", "CompleteMultipartUpload",
      "AbortMultipartUpload", "DeleteObject", "Other"};
  static constexpr int kOperationCount = sizeof kOperations / sizeof kOperations[0];
  // Status classes of answers; the last counts requests that got none.
  static constexpr std::string_view kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "none"};
  static constexpr int kStatusClassCount = sizeof kStatusClasses / sizeof kStatusClasses[0];

  int64_t requests[kOperationCount][kStatusClassCount];
  int64_t retries;    // requests sent again by a client
  int64_t throttled;  // answers that asked the client to slow down
  int64_t bytes_read;     // object data downloaded from the source
  int64_t bytes_written;  // object data uploaded to the destination
  int64_t objects_in_flight;

  // Body bytes received, body bytes sent, and requests, per second.
  SharedTokenBucket read_bandwidth;
  SharedTokenBucket write_bandwidth;
  SharedTokenBucket request_rate;

  void init();
  // One request of `operation` that ended with HTTP `status` (0: no answer).
  void note_request(std::string_view operation, long status);
  void note_retry();
  void note_throttled();

  static int operation_index(std::string_view operation);
  static int status_class_index(long status);
};

// Adds `n` to a counter of RunTraffic (or any shared count) atomically.
inline void add_shared(int64_t& count, int64_t n) { __atomic_fetch_add(&count, n, __ATOMIC_RELAXED); }
inline int64_t read_shared(const int64_t& count) { return __atomic_load_n(&count, __ATOMIC_RELAXED); }

// Counts one object as in flight for its own lifetime.
class ObjectInFlight {
 public:
  explicit ObjectInFlight(RunTraffic& traffic) : traffic_(traffic) { add_shared(traffic_.objects_in_flight, 1); }
  ~ObjectInFlight() { add_shared(traffic_.objects_in_flight, -1); }
  ObjectInFlight(const ObjectInFlight&) = delete;
  ObjectInFlight& operator=(const ObjectInFlight&) = delete;

 private:
  RunTraffic& traffic_;
};
