/*
 * Runs submitted checks on worker threads that share one queue, one mutex and one condition
 * variable. The first exception of a check is kept and thrown again in the caller of submit or
 * drain. A caller that needs the outcome must call drain, since the destructor reports nothing.
 */
#include "verify/check_pool.h"

#include <algorithm>

// Four threads allow eight queued checks besides the four running; zero or less counts as one
// thread.
CheckPool::CheckPool(int threads) : capacity_(2 * static_cast<size_t>(std::max(threads, 1))) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (failure_) queue_.clear();  // the verification has failed: nothing more to learn
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void CheckPool::submit(std::function<void()> check) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < capacity_ || failure_; });
  rethrow_failure();
  queue_.push_back(std::move(check));
  changed_.notify_all();
}

void CheckPool::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (queue_.empty() && running_ == 0) || failure_; });
  rethrow_failure();
}

void CheckPool::rethrow_failure() {
  if (failure_) std::rethrow_exception(failure_);
}

void CheckPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Closing alone does not end a worker: what is still queued is run first.
    if (queue_.empty()) return;
    auto check = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the lock is released, so drain cannot see an empty queue while this check is
    // still unfinished.
    ++running_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      check();
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    --running_;
    if (failed && !failure_) failure_ = failed;
    changed_.notify_all();
  }
}
