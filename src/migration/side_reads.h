#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/http/endpoint_watch.h"

// Threads that carry the independent reads of an object (its tags, its ACL,
// the destination's head) while the object's own thread reads its head, so
// that all of them wait on the network at once. The threads mostly wait on
// sockets, so they get small stacks.
//
// A read that no thread has taken yet when its result is wanted runs on the
// thread that wants it: a pool with fewer threads than reads in flight (or
// none at all) is slower, never stuck.
class SideReadPool {
 public:
  class Read;

  explicit SideReadPool(size_t threads);
  ~SideReadPool();
  SideReadPool(const SideReadPool&) = delete;
  SideReadPool& operator=(const SideReadPool&) = delete;

  // Starts `work` on a pool thread. A handle that goes unwaited drops the
  // work if it has not started and otherwise waits for it, so `work` may
  // refer to what outlives the handle.
  Read start(std::function<void()> work);

  size_t threads() const { return threads_.size(); }

 private:
  struct Job {
    std::function<void()> work;
    std::atomic<bool> claimed{false};
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;

    // Runs the work unless another thread has claimed it.
    bool run_if_unclaimed();
  };

  static void* thread_main(void* self);
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
};

class SideReadPool::Read {
 public:
  Read() = default;
  explicit Read(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  Read(Read&&) = default;
  Read& operator=(Read&& other) noexcept;
  ~Read() { finish(); }

  // Waits for the read (running it here if no thread took it) and rethrows
  // what it threw.
  void wait();

 private:
  void finish() noexcept;
  std::shared_ptr<Job> job_;
};

// The result of one read made on a side thread for the object of the calling
// thread. The endpoints its requests reached are noted on the calling thread
// once the result is taken, as if the read had been made there. Started once,
// and never moved after.
template <class T>
class SideRead {
 public:
  SideRead() = default;
  SideRead(const SideRead&) = delete;
  SideRead& operator=(const SideRead&) = delete;

  template <class F>
  void start(SideReadPool& pool, F read) {
    started_ = true;
    handle_ = pool.start([this, read = std::move(read)] {
      const http::EndpointWatch watch;
      value_ = read();
      seen_ = watch.seen();
    });
  }
  bool started() const { return started_; }
  // Waits for the read; rethrows what it threw.
  T& get() {
    handle_.wait();
    for (const auto& s : seen_) http::EndpointWatch::note(s.origin, !s.answered);
    seen_.clear();
    return value_;
  }

 private:
  bool started_ = false;
  T value_{};
  std::vector<http::EndpointWatch::Seen> seen_;
  SideReadPool::Read handle_;  // last: waits for the read before the rest goes
};
