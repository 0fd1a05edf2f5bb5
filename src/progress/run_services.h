#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "migration/scheduler.h"
#include "migration/traffic_meter.h"
#include "progress/limits_file.h"
#include "progress/metrics_server.h"
#include "progress/progress_server.h"

// What runs beside the progress service while a migration goes on: the
// metering of the main process's own requests, the limits file, read every
// second, and the metrics endpoint when `metricsAddress` asks for one. A
// part that cannot start is logged and left out; the run goes on.
class RunServices : public ProgressServer {
 public:
  // Starts them for `migration`; throws std::runtime_error when the run
  // has no counter to meter and show.
  explicit RunServices(Migration& migration);
  ~RunServices() override;
  void stop_now() override;

  // The metrics text of `migration` as a scrape sees it now.
  static std::string metrics_of(Migration& migration);

 private:
  void follow_limits_file();

  Migration& migration_;
  RequestMetering metering_;
  LimitsFile limits_;
  std::unique_ptr<MetricsServer> metrics_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::thread limits_thread_;
};

// Stops the gRPC server and the services beside it together.
class ProgressServers : public ProgressServer {
 public:
  ProgressServers(std::shared_ptr<ProgressServer> first, std::shared_ptr<ProgressServer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void stop_now() override {
    first_->stop_now();
    second_->stop_now();
  }

 private:
  std::shared_ptr<ProgressServer> first_;
  std::shared_ptr<ProgressServer> second_;
};
