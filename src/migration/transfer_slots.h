#pragma once

#include <mutex>

// The transfer permits of one worker, one per thread it was given. Each
// sub-batch thread holds one of its own while it works and hands it back
// when done; a copy in parts borrows the idle ones for further parts, so a
// batch of a few large objects keeps every thread busy while no more than
// one part per permit is in memory.
class TransferSlots {
 public:
  explicit TransferSlots(int idle) : idle_(idle) {}

  bool try_borrow() {
    std::lock_guard lock(mutex_);
    if (idle_ <= 0) return false;
    --idle_;
    return true;
  }
  void give_back() {
    std::lock_guard lock(mutex_);
    ++idle_;
  }

 private:
  std::mutex mutex_;
  int idle_;
};
