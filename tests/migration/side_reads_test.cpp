#include "migration/side_reads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Counts arrivals and lets each arrival wait (a bounded time) for `expected`
// of them: only reads that run at the same time all meet.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool meet() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

TEST(SideReadPool, ReadsRunBesideTheThreadThatStartedThem) {
  SideReadPool pool(2);
  Rendezvous all(3);
  SideRead<bool> a, b;
  a.start(pool, [&] { return all.meet(); });
  b.start(pool, [&] { return all.meet(); });
  EXPECT_TRUE(all.meet());
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

// A read that no thread took runs on the thread that wants it, so a pool
// without threads (or with too few) is never stuck; one never wanted is
// dropped.
TEST(SideReadPool, AReadNoThreadTookRunsWhereItIsWantedOrIsDropped) {
  SideReadPool pool(0);
  const auto caller = std::this_thread::get_id();
  SideRead<std::thread::id> wanted;
  wanted.start(pool, [] { return std::this_thread::get_id(); });
  EXPECT_EQ(wanted.get(), caller);

  bool ran = false;
  {
    SideRead<int> unwanted;
    unwanted.start(pool, [&] {
      ran = true;
      return 1;
    });
  }
  EXPECT_FALSE(ran);
}

TEST(SideReadPool, WhatAReadThrowsReachesTheThreadThatWantsIt) {
  SideReadPool pool(1);
  SideRead<int> failing;
  failing.start(pool, []() -> int { throw std::runtime_error("read broke"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

}  // namespace
