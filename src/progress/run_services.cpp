/*
 * Runs a limits-file poller and an optional metrics endpoint beside a migration, both fed from the
 * run's counter. The constructor starts them; the poller loops on its own thread until stop_now()
 * sets `stopped_` under the mutex and wakes it. Scrapes reach metrics_of(), which reads the live
 * migration afresh, so the migration must outlive this object.
 */
#include "progress/run_services.h"

#include <chrono>
#include <iostream>
#include <stdexcept>

#include "common/config_limits.h"
#include "common/log.h"
#include "progress/metrics_text.h"

namespace {

constexpr auto kLimitsFilePoll = std::chrono::seconds(1);

// Null means no endpoint: none was asked for, the address does not parse, or the server threw
// while starting.
std::unique_ptr<MetricsServer> start_metrics(Migration& migration) {
  const auto it = migration.run_config.find(config::METRICS_ADDRESS_KEY);
  if (it == migration.run_config.end() || !it->is_string()) return nullptr;
  const auto address = config::parse_listen_address(it->get<std::string>());
  if (!address) return nullptr;  // validation refuses such a run before it starts
  try {
    auto server = std::make_unique<MetricsServer>(*address, [&migration] { return RunServices::metrics_of(migration); });
    LOG_INFO("Metrics served on http://" + it->get<std::string>() + "/metrics");
    return server;
  } catch (const std::exception& e) {
    LOG_ERROR(std::string("Metrics service exception, error msg: ") + e.what());
    std::cerr << "vantu: the metrics cannot be served on " << it->get<std::string>() << " (" << config::METRICS_ADDRESS_KEY
              << "): " << e.what() << "; the migration goes on without them" << std::endl;
    return nullptr;
  }
}

VantuCounter& counter_of(Migration& migration) {
  if (!migration.vantu_counter) throw std::runtime_error("the counter of the run does not exist");
  return *migration.vantu_counter;
}

}  // namespace

RunServices::RunServices(Migration& migration)
    : migration_(migration),
      metering_(counter_of(migration)),
      limits_(counter_of(migration).traffic(), config::limits_of(migration.run_config)),
      metrics_(start_metrics(migration)) {
  // Read once here, so the first reading does not wait out a poll interval.
  limits_.poll();
  limits_thread_ = std::thread([this] { follow_limits_file(); });
}

RunServices::~RunServices() { stop_now(); }

void RunServices::stop_now() {
  {
    std::lock_guard held(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.notify_all();
  // Joined with the mutex released: the poller must take it again to leave its wait.
  limits_thread_.join();
  metrics_.reset();
}

void RunServices::follow_limits_file() {
  std::unique_lock held(mutex_);
  while (!stopping_.wait_for(held, kLimitsFilePoll, [this] { return stopped_; })) {
    // Polling without the lock lets stop_now() set the flag while a reading is under way.
    held.unlock();
    limits_.poll();
    held.lock();
  }
}

std::string RunServices::metrics_of(Migration& migration) {
  RunSnapshot snapshot = snapshot_of(*migration.vantu_counter);
  snapshot.start_time = migration.start_time.load();
  snapshot.listed_keys = migration.scanned_objs_nums.load();
  snapshot.listing_done = migration.listing_done.load();
  return exposition_text(snapshot);
}
