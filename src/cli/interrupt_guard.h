#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

// Turns an interrupt (SIGINT) during a run into one last action on a thread
// of its own, after which the process ends. Blocks SIGINT in the calling
// thread, so it must be created before any other thread of the run.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::function<void()> on_interrupt);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Claims the right to write the run's results line; false when the
  // other side (the run or the interrupt) has claimed it already.
  bool claim_results();

 private:
  std::function<void()> on_interrupt_;
  sigset_t set_;
  sigset_t old_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> results_claimed_{false};
  std::thread watcher_;
};
