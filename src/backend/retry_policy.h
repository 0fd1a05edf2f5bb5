#pragma once

#include <ctime>
#include <optional>
#include <string_view>

#include "common/gl.h"

// When and how often a failed request is tried again. Three layers retry:
// the S3-protocol client around each HTTP request, the normaliser around
// each backend operation, and the transfer around each download and upload.
// Their attempt counts are named here, together with the waits the client
// makes between requests.
namespace retry {

// Further requests the client sends after the first when the service is
// overloaded: throttling codes, 429 and 5xx answers, and connections dropped
// mid-answer. Enough that waits of about 20 s each ride out a minute of
// throttling on one request (about 70 s expected with the back-off below).
inline constexpr int CLIENT_RETRIES_WHEN_OVERLOADED = 14;
// Further requests after failed connects and timeouts, which each cost a
// timeout already and which the normaliser retries as well.
inline constexpr int CLIENT_RETRIES_WHEN_UNREACHABLE = gl::RETRY_TIMES;
// Attempts of one backend operation by the normaliser (Exception_Handler).
inline constexpr int NORMALISER_ATTEMPTS = gl::RETRY_TIMES;
// Attempts of one download or upload of a body or part by the transfer.
inline constexpr int TRANSFER_ATTEMPTS = gl::MIGRATION_RETRY_COUNT;

struct Backoff {
  double base_s = 0.1;               // ceiling of the first wait
  double cap_s = 20;                 // the ceiling doubles up to this
  double max_retry_after_s = 120;    // a longer Retry-After is cut to this
};

// The wait before retry number `retry` (0 for the first): exponential
// back-off with full jitter, `unit` (drawn uniformly from [0, 1)) times
// min(cap, base * 2^retry); never shorter than the server's Retry-After
// (`retry_after_s`, bounded by max_retry_after_s).
double wait_seconds(const Backoff& backoff, int retry, double unit, std::optional<double> retry_after_s);

// The seconds that a Retry-After header value asks for: delta-seconds or an
// HTTP date, measured from `now` (a date in the past asks for 0); nullopt
// when the value is neither.
std::optional<double> retry_after_seconds(std::string_view value, std::time_t now);

}  // namespace retry
