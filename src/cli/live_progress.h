#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/fitted_line.h"

#include "common/one_shot_event.h"
#include "migration/scheduler.h"

// The progress line of a run on a terminal: redrawn on standard error about
// once a second while the migration goes on, then replaced by the run's
// results line and the failure files it wrote. Standard error that is not a
// terminal (a pipe, a file) gets nothing.
class LiveProgress {
 public:
  // Starts drawing once `start_event` is set, when standard error is a
  // terminal; otherwise does nothing at all.
  LiveProgress(Migration& migration, OneShotEvent& start_event);
  ~LiveProgress();
  LiveProgress(const LiveProgress&) = delete;
  LiveProgress& operator=(const LiveProgress&) = delete;

  // Stops drawing (the start event must be set by now) and, on a terminal,
  // prints the final state, `results_line` and the failure files written
  // since this object was made.
  void finish(const std::string& results_line);

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    int64_t listed = 0;
    int64_t done = 0;  // finished, failed and ignored
    double download_rate = 0;
    double upload_rate = 0;
  };
  // The run's retries and throttled answers so far, as all processes count them.
  struct Trouble {
    std::chrono::steady_clock::time_point at;
    int64_t retries = 0;
    int64_t throttled = 0;
  };

  void run();
  // The fields of the line now; nullopt before the run has a counter.
  std::optional<std::vector<LineField>> line();
  void draw(const std::vector<LineField>& fields, bool last);
  void print_failure_files() const;

  Migration& migration_;
  OneShotEvent& start_event_;
  const bool on_terminal_;
  const std::filesystem::file_time_type started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::deque<Sample> samples_;  // the last ten seconds or so
  std::deque<Trouble> trouble_;  // the last minute or so
  std::thread thread_;
};
