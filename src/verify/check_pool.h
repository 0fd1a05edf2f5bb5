#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads that run the checks needing calls, fed through a
// short queue: a caller that gets ahead waits, so no more than a few checks
// per thread are ever held.
class CheckPool {
 public:
  explicit CheckPool(int threads);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Queues `check`; waits while the queue is full. Rethrows the first
  // failure a check has thrown.
  void submit(std::function<void()> check);
  // Waits for every queued check; rethrows the first failure.
  void drain();

 private:
  void work();
  void rethrow_failure();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  size_t capacity_;
  size_t running_ = 0;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};
