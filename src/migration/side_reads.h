#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "backend/http/endpoint_watch.h"

// The threads of one object-copying thread that carry the independent reads
// of its object (its tags, its ACL, the destination's head) while it reads
// the object's head itself, so that all of them wait on the network at once.
// Each thread of the pool (a lane) belongs to its owner alone and takes one
// read at a time: no lock is shared with other object threads, and a read
// costs its owner one wake-up of a sleeping lane. The lanes mostly wait on
// sockets, so they get small stacks.
//
// A read that no lane has taken when its result is wanted runs on the thread
// that wants it: a pool with fewer lanes than reads (or none at all, when the
// system refuses threads) is slower, never stuck.
class SideReadPool {
 public:
  class Read;

  explicit SideReadPool(size_t lanes);
  ~SideReadPool();
  SideReadPool(const SideReadPool&) = delete;
  SideReadPool& operator=(const SideReadPool&) = delete;

  // Starts `work` on an idle lane; called by the owner only. A handle that
  // goes unwaited drops the work if it has not started and otherwise waits
  // for it, so `work` may refer to what outlives the handle.
  Read start(std::function<void()> work);

  size_t lanes() const { return lanes_.size(); }

 private:
  struct Job {
    std::function<void()> work;
    std::atomic<bool> claimed{false};
    std::atomic<bool> done{false};
    std::exception_ptr error;

    // Runs the work unless another thread has claimed it.
    bool run_if_unclaimed();
    void wait_done() const { done.wait(false); }
  };
  struct Lane {
    pthread_t thread{};
    std::binary_semaphore posted{0};
    std::shared_ptr<Job> job;           // handed over by `posted`
    bool stopping = false;              // likewise
    uint64_t given = 0;                 // the owner's count of jobs posted
    std::atomic<uint64_t> finished{0};  // the lane's count of jobs done with
  };

  static void* lane_main(void* lane);

  std::vector<std::unique_ptr<Lane>> lanes_;
};

class SideReadPool::Read {
 public:
  Read() = default;
  explicit Read(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  Read(Read&&) = default;
  Read& operator=(Read&& other) noexcept;
  ~Read() { finish(); }

  // Waits for the read (running it here if no lane took it) and rethrows
  // what it threw.
  void wait();

 private:
  void finish() noexcept;
  std::shared_ptr<Job> job_;
};

// The result of one read made on a side lane for the object of the calling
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
