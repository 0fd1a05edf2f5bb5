/*
 * Turns a run's counters into the Prometheus text format in two steps. snapshot_of copies the
 * shared counters and current rates into a plain struct, and exposition_text formats that struct
 * without touching the counter again. The start time, listed keys and listing state are not set by
 * snapshot_of, so its caller has to supply them before formatting.
 */
#include "progress/metrics_text.h"

#include <cmath>
#include <cstdio>

namespace {

// Builds the text in order. family() must come before its samples, because sample() reuses the
// name stored there, and take() comes last, as it moves the text out.
class Exposition {
 public:
  // Starts a metric family with its help and type lines.
  Exposition& family(const char* name, const char* type, const char* help) {
    name_ = name;
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    return *this;
  }
  // One sample of the current family; `labels` is "" or "a=\"x\",b=\"y\"".
  Exposition& sample(const std::string& labels, double value) {
    // With the family vantu_run_state, the label state="listing" and the value 1, this adds the
    // line vantu_run_state{state="listing"} 1. Without labels the braces are left out.
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + number(value) + "\n";
    return *this;
  }
  Exposition& sample(double value) { return sample("", value); }
  std::string take() { return std::move(out_); }

 private:
  static std::string number(double v) {
    // NaN and the infinities are spelled out here because the format wants "+Inf" where printf
    // would write "inf".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole values are written without a point or exponent: 1500.0 gives "1500". The 1e15 bound
    // keeps the cast well inside int64_t.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
    char buf[32];
    // Seventeen significant digits let a reader get back the exact double, at the price of texts
    // such as 0.10000000000000001 for 0.1. The longest result, with sign and exponent, fits the 32
    // bytes.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  std::string name_;
  std::string out_;
};

std::string label(const char* name, std::string_view value) { return std::string(name) + "=\"" + std::string(value) + "\""; }

}  // namespace

// The values are read one after another while the run may go on, so they need not all belong to
// the same instant.
RunSnapshot snapshot_of(VantuCounter& counter) {
  RunSnapshot s;
  s.tallies = counter.get_migration_info();
  const auto [download, upload] = counter.GetRate();
  s.download_rate = download;
  s.upload_rate = upload;
  RunTraffic& t = counter.traffic();
  s.bytes_read = read_shared(t.bytes_read);
  s.bytes_written = read_shared(t.bytes_written);
  for (int op = 0; op < RunTraffic::kOperationCount; ++op)
    for (int c = 0; c < RunTraffic::kStatusClassCount; ++c) s.requests[op][c] = read_shared(t.requests[op][c]);
  s.retries = read_shared(t.retries);
  s.throttled = read_shared(t.throttled);
  s.objects_in_flight = read_shared(t.objects_in_flight);
  // The read bucket stands for both directions, since apply_limits gives the write bucket the same
  // rate.
  s.bandwidth_limit = t.read_bandwidth.current_rate();
  s.requests_limit = t.request_rate.current_rate();
  return s;
}

// Operation and status-class names are fixed texts without quotes or
// backslashes, so label values need no escaping.
std::string exposition_text(const RunSnapshot& s) {
  Exposition e;
  e.family("vantu_start_time_seconds", "gauge", "Start of the run, in seconds since the epoch.").sample(s.start_time);
  // Both states are written each time, exactly one of them with 1, so a state that has ended shows
  // 0 instead of vanishing.
  e.family("vantu_run_state", "gauge", "State of the run: 1 for the state it is in.")
      .sample(label("state", "listing"), s.listing_done ? 0 : 1)
      .sample(label("state", "finishing"), s.listing_done ? 1 : 0);
  e.family("vantu_listed_keys_total", "counter", "Keys listed and handed to the workers so far.")
      .sample(static_cast<double>(s.listed_keys));
  e.family("vantu_objects_total", "counter", "Objects handled, by outcome.")
      .sample(label("outcome", "finished"), static_cast<double>(s.tallies.finished_nums))
      .sample(label("outcome", "failed"), static_cast<double>(s.tallies.failed_nums))
      .sample(label("outcome", "ignored"), static_cast<double>(s.tallies.ignored_nums));
  e.family("vantu_objects_in_flight", "gauge", "Objects being migrated right now.")
      .sample(static_cast<double>(s.objects_in_flight));
  e.family("vantu_migrated_bytes_total", "counter", "Bytes of the objects migrated.")
      .sample(static_cast<double>(s.tallies.finished_size));
  e.family("vantu_read_bytes_total", "counter", "Object data downloaded from the source.")
      .sample(static_cast<double>(s.bytes_read));
  e.family("vantu_written_bytes_total", "counter", "Object data uploaded to the destination.")
      .sample(static_cast<double>(s.bytes_written));
  e.family("vantu_download_rate_bytes", "gauge", "Bytes per second downloaded over the last second.")
      .sample(s.download_rate);
  e.family("vantu_upload_rate_bytes", "gauge", "Bytes per second uploaded over the last second.").sample(s.upload_rate);
  e.family("vantu_requests_total", "counter", "Requests sent, by operation and class of the answer's status.");
  // Pairs with no requests are skipped, so a series first appears with its first request. The help
  // and type lines are there even when no sample follows.
  for (int op = 0; op < RunTraffic::kOperationCount; ++op)
    for (int c = 0; c < RunTraffic::kStatusClassCount; ++c)
      if (s.requests[op][c] > 0)
        e.sample(label("operation", RunTraffic::kOperations[op]) + "," + label("status_class", RunTraffic::kStatusClasses[c]),
                 static_cast<double>(s.requests[op][c]));
  e.family("vantu_retries_total", "counter", "Requests sent again after a failed attempt.")
      .sample(static_cast<double>(s.retries));
  e.family("vantu_throttled_total", "counter", "Answers in which a service asked to slow down.")
      .sample(static_cast<double>(s.throttled));
  // An absent limit is still written, as 0, so the series exists for the whole run and a limit set
  // later shows as a change of value.
  e.family("vantu_bandwidth_limit_bytes", "gauge",
           "Bandwidth limit in bytes per second, each way; 0 when there is none.")
      .sample(s.bandwidth_limit);
  e.family("vantu_requests_limit", "gauge", "Request-rate limit in requests per second; 0 when there is none.")
      .sample(s.requests_limit);
  return e.take();
}
