/*
 * Blocks SIGINT and lets a watcher thread take it with sigwait; whichever side flips the atomic
 * flag first, run or interrupt, owns the results.
 */
#include "cli/interrupt_guard.h"

#include <unistd.h>

InterruptGuard::InterruptGuard(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  watcher_ = std::thread([this] {
    int sig = 0;
    sigwait(&set_, &sig);
    if (finished_) return;
    if (claim_results()) on_interrupt_();
    // The run is cut off here; its workers see their channels close.
    _exit(0);
  });
}

InterruptGuard::~InterruptGuard() {
  finished_ = true;
  // Wakes the watcher from sigwait. `finished_` is set before, so it returns instead of ending the
  // process.
  pthread_kill(watcher_.native_handle(), SIGINT);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool InterruptGuard::claim_results() { return !results_claimed_.exchange(true); }
