#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "migration/task_message.h"

// The hidden first argument that turns the program into a pool worker.
inline constexpr const char* WORKER_MODE_ARG = "--vantu-pool-worker";

// Body of a worker process: takes tasks from `channel_fd` one at a time,
// runs each on an Agent and sends its result back, until the channel
// closes. Returns the process exit status.
int run_worker(int channel_fd, int counter_fd);

// A fixed set of long-lived worker processes, each the program's own binary
// started afresh in worker mode. Tasks go out in submission order, one at a
// time per worker; results come back to one thread of this process, which
// runs the completion callback for each, one at a time. A worker that dies
// is replaced, and the keys of the task it held come back as failures.
class WorkerPool {
 public:
  // Called with the task, its reply and the worker process that produced
  // it (-1 when the worker was lost and the reply holds the task's keys as
  // failures).
  using Callback = std::function<void(const TaskMessage&, const TaskReply&, pid_t)>;

  // `binary` is the program started in worker mode; empty means this one.
  WorkerPool(int process_nums, int counter_fd, Callback callback, std::string binary = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(TaskMessage task);
  // Tasks submitted whose callback has not yet returned.
  size_t outstanding() const;
  // Waits up to `timeout_s` seconds for the outstanding count to change.
  void wait_for_change(double timeout_s);
  // Lets every submitted task finish, then ends the workers and waits for them.
  void close_and_join();
  // True once no worker process is left and none can be started: every task
  // still pending, and every task submitted from then on, comes back as
  // failures at once.
  bool broken() const;

 private:
  struct Worker {
    pid_t pid = -1;
    UniqueFd fd;  // the scheduler's end of the worker's channel; none while the slot is empty
    bool busy = false;
    bool answered = false;  // has sent back at least one result
    int failed_starts = 0;  // in a row; the slot is given up after a few
    TaskMessage task;       // the task it holds while busy
  };

  void spawn(Worker& w);
  void respawn(Worker& w);
  void fail_pending_if_broken();
  void serve();
  void dispatch_locked();
  void on_readable(Worker& w);
  void on_worker_lost(Worker& w, const std::string& why);
  void complete(const TaskMessage& task, const TaskReply& reply, pid_t worker);
  void wake();
  bool abandoned() const;

  const int counter_fd_;
  const Callback callback_;
  std::string self_path_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TaskMessage> pending_;
  size_t outstanding_ = 0;
  bool closing_ = false;
  bool abandoned_ = false;  // dropped without a join: no more callbacks
  bool broken_ = false;
  std::vector<Worker> workers_;

  UniqueFd wake_read_, wake_write_;  // a byte written here wakes the serving thread
  std::thread io_thread_;
  bool joined_ = false;
};
