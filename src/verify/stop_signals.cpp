/*
 * Blocks the stop signals and lets one watcher thread collect them with sigwait.
 */
#include "verify/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

namespace {

// Sent by the destructor to end the watcher without acting.
constexpr int RELEASE = SIGUSR2;

}  // namespace

StopSignals::StopSignals(std::function<void(int signal)> on_stop) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, RELEASE);
  // Must come before the thread starts: the watcher inherits this mask, and sigwait needs its
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  watcher_ = std::thread([this, on_stop = std::move(on_stop)] {
    int sig = 0;
    sigwait(&set_, &sig);
    if (sig == RELEASE) return;
    on_stop(sig);
    // Ends the process without running destructors or exit handlers; SIGINT (2) gives 130.
    _exit(128 + sig);
  });
}

StopSignals::~StopSignals() {
  pthread_kill(watcher_.native_handle(), RELEASE);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
