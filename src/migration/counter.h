#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "common/gl.h"
#include "common/unique_fd.h"

struct OutageBreaker;  // migration/outage_breaker.h
struct RunTraffic;     // migration/run_traffic.h

// Rate and progress counters shared by every process of a run. The whole
// counter lives in one shared-memory mapping that the scheduler creates
// before it starts its workers; each worker maps the same memory, so every
// operation is a direct call guarded by process-shared locks.

inline constexpr int KWINDOWSSIZE = 100;  // slots per window, one per 10 ms tick

// The current tick: wall-clock milliseconds since the epoch divided by 10.
int64_t current_tick();

// A mutex usable from every process that maps the counter. A holder that
// dies leaves it consistent for the next locker.
struct ProcessMutex {
  pthread_mutex_t mutex;
  void init();
  void lock();
  void unlock();
};

// Holds a ProcessMutex for its own lifetime.
class ProcessMutexGuard {
 public:
  explicit ProcessMutexGuard(ProcessMutex& m) : m_(m) { m_.lock(); }
  ~ProcessMutexGuard() { m_.unlock(); }
  ProcessMutexGuard(const ProcessMutexGuard&) = delete;
  ProcessMutexGuard& operator=(const ProcessMutexGuard&) = delete;

 private:
  ProcessMutex& m_;
};

// A sliding-window ring of byte counts, cleared lazily.
struct MigCounter {
  ProcessMutex lock;
  int kWindowsSize;
  int64_t last_timestamp;
  int last_pos;
  int64_t array[KWINDOWSSIZE];

  void init();
  void Update(int64_t now);  // caller holds `lock`
  void Put(int64_t now, int64_t n);
  int64_t Get(int64_t now);
  // Put and Get for a caller that already holds `lock`; MigCounterMS uses
  // them to read the clock inside the lock, so that the writes of one
  // counter reach it in tick order.
  void PutLocked(int64_t now, int64_t n);
  int64_t GetLocked(int64_t now);
};

// A MigCounter driven by the wall clock; Get is bytes per second.
struct MigCounterMS {
  int kWindowsSize;
  MigCounter counter;

  void init();
  void Put(int64_t n);
  double Get();
};

// Tallies of one counter slot.
struct MigrationInfo {
  int64_t ignored_nums;
  int64_t failed_nums;
  int64_t finished_nums;
  int64_t finished_size;
};

struct ThreadCounter {
  MigCounterMS download_counter;
  MigCounterMS upload_counter;
  ProcessMutex info_lock;  // all four tallies change together
  MigrationInfo thread_migration_info;

  void init();
  void DownLoadPut(int64_t n);
  void UpLoadPut(int64_t n);
  double DownLoadGet();
  double UpLoadGet();
  void put_migration_info(int64_t ignored, int64_t failed, int64_t finished, int64_t size);
  MigrationInfo get_migration_info();
};

// One row of slots: the thread counters of one process index.
class AgentCounter {
 public:
  AgentCounter(int thread_nums, ThreadCounter* thread_counter_list)
      : thread_nums(thread_nums), thread_counter_list(thread_counter_list) {}
  ThreadCounter& GetThreadCounter(int id) { return thread_counter_list[id]; }
  std::pair<double, double> GetAgentRate();
  MigrationInfo get_migration_info();

  int thread_nums;
  ThreadCounter* thread_counter_list;
};

// The one shared counter of a run: process_nums x thread_nums slots handed
// out row-major, plus one spare slot that absorbs calls naming a slot out of
// range (such as (-1, -1)) so they never touch another thread's slot.
//
// Tallies of tasks. A worker opens the task it runs on its own handle; from
// then on the tallies it reports go to the ledger of its pool position, not
// to a slot, and stay provisional until the scheduler settles the task with
// its final outcome, which replaces whatever the ledger holds. A worker lost
// in the middle of a batch, whose keys all come back as failures, so leaves
// no partial counts behind, and the totals agree with the scheduler's sums.
//
// The same memory holds the run's outage breaker, which every worker
// consults before each object, and the run's traffic: request counts and
// the limits that all processes obey together.
class VantuCounter {
 public:
  // Creates a fresh counter in new shared memory.
  static std::unique_ptr<VantuCounter> create(int process_nums = gl::DEFAULT_PROCESS_NUMS,
                                              int thread_nums = gl::DEFAULT_THREAD_NUMS);
  // Maps the counter that `fd` (from `fd()` of the creator) refers to.
  // Works on a duplicate, so `fd` stays the caller's. Throws
  // std::runtime_error when `fd` is not a counter of this layout.
  static std::unique_ptr<VantuCounter> attach(int fd);
  ~VantuCounter();
  VantuCounter(const VantuCounter&) = delete;
  VantuCounter& operator=(const VantuCounter&) = delete;

  // Descriptor of the shared memory, for handing to worker processes.
  int fd() const { return fd_.get(); }
  int process_nums() const;
  int thread_nums() const;

  std::pair<int, int> GetCounter();  // (-1, -1) when every slot is taken
  void ReleaseCounter(int aid, int tid);
  void DownLoadPut(int aid, int tid, int64_t n);
  void UpLoadPut(int aid, int tid, int64_t n);
  void update_migration_info(int aid, int tid, int64_t ignored_nums = 0, int64_t failed_nums = 0,
                             int64_t finished_nums = 0, int64_t finished_size = 0);
  std::pair<double, double> GetRate();  // (download, upload) bytes per second
  // Slot tallies, settled task outcomes and the ledgers of open tasks.
  MigrationInfo get_migration_info();

  // In a worker: from now on this handle's tallies are those of task
  // `task_id`, running at pool position `position` (0 <= position <
  // process_nums()); its ledger starts from zero.
  void open_task(int position, uint64_t task_id);
  // In the scheduler: counts `outcome` as the final tallies of task
  // `task_id` and drops what its ledger at `position` holds (a position
  // outside the pool names no ledger: the task never reached a worker).
  void settle_task(int position, uint64_t task_id, const MigrationInfo& outcome);

  OutageBreaker& outage_breaker();
  RunTraffic& traffic();

  AgentCounter GetAgentCounter(int id);  // 0 <= id < process_nums()
  void Lock();
  void Unlock();

 private:
  struct Shared;
  VantuCounter(UniqueFd fd, Shared* shared, size_t size);
  ThreadCounter& slot(int aid, int tid);
  struct TaskLedger;
  TaskLedger* ledger(int position);

  UniqueFd fd_;
  Shared* shared_;
  size_t size_;
  int open_position_ = -1;  // the pool position of the task open on this handle
};

// One slot of the counter, taken with GetCounter for the thread that holds
// it and given back with ReleaseCounter when the holder is done with it,
// whichever way it leaves. The tallies of the holder's objects go to it.
class CounterSlot {
 public:
  explicit CounterSlot(VantuCounter& counter) : counter_(&counter), ids_(counter.GetCounter()) {}
  ~CounterSlot() { release(); }
  CounterSlot(CounterSlot&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), ids_(other.ids_) {}
  CounterSlot& operator=(CounterSlot&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::exchange(other.counter_, nullptr);
      ids_ = other.ids_;
    }
    return *this;
  }
  CounterSlot(const CounterSlot&) = delete;
  CounterSlot& operator=(const CounterSlot&) = delete;

  // (aid, tid) as GetCounter handed them out.
  std::pair<int, int> ids() const { return ids_; }

  void DownLoadPut(int64_t n) const { counter_->DownLoadPut(ids_.first, ids_.second, n); }
  void UpLoadPut(int64_t n) const { counter_->UpLoadPut(ids_.first, ids_.second, n); }
  void update_migration_info(int64_t ignored_nums = 0, int64_t failed_nums = 0, int64_t finished_nums = 0,
                             int64_t finished_size = 0) const {
    counter_->update_migration_info(ids_.first, ids_.second, ignored_nums, failed_nums, finished_nums, finished_size);
  }

 private:
  void release() {
    if (counter_) counter_->ReleaseCounter(ids_.first, ids_.second);
    counter_ = nullptr;
  }

  VantuCounter* counter_;
  std::pair<int, int> ids_;
};
