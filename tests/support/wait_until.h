#pragma once

#include <chrono>
#include <ctime>
#include <thread>

// Checks `condition` until it holds or `bound` has passed, with a short
// pause between checks; true when it held. For states another process or
// thread reaches in its own time (a file written, a key copied, a process
// gone), where no signal tells the test when.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

// Waits for the wall clock to reach its next whole second: whatever is
// written from then on carries a later time than whatever was written
// before, even where times are kept in whole seconds (Last-Modified).
inline void wait_for_next_second() {
  const std::time_t start = std::time(nullptr);
  wait_until([start] { return std::time(nullptr) != start; }, std::chrono::seconds(2),
             std::chrono::milliseconds(10));
}
