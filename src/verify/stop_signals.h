#pragma once

#include <signal.h>

#include <functional>
#include <thread>

// Turns SIGINT and SIGTERM into one last action on a thread of its own,
// after which the process ends with status 128 + the signal. Blocks both
// signals in the calling thread, so it must be made before any other thread.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int signal)> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  std::thread watcher_;
};
