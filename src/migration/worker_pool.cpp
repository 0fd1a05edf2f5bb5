#include "migration/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include "backend/backend_factory.h"
#include "common/failures.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "migration/agent.h"
#include "migration/counter.h"
#include "migration/traffic_meter.h"

namespace {

constexpr int kChannelFd = 3;  // the worker's end of its socket pair
constexpr int kCounterFd = 4;  // the shared counter, inherited
// Starts in a row after which a worker slot is given up: the binary cannot
// be executed, or the system refuses new processes.
constexpr int kMaxFailedStarts = 3;

std::string own_binary() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// Reaps `pid`, killing it when it does not end by itself within a second.
int reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return status;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

TaskReply all_failed(const TaskMessage& task, const std::string& text) {
  TaskReply reply{task.task_id, {}};
  for (const auto& key : task.keys) append_error_entries(reply.result.migration_failed_objs, key, text);
  return reply;
}

}  // namespace

int run_worker(int channel_fd, int counter_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<VantuCounter> counter;
  try {
    const UniqueFd inherited(counter_fd);  // the counter keeps a duplicate of its own
    counter = VantuCounter::attach(inherited.get());
  } catch (const std::exception&) {
    return 1;
  }
  const RequestMetering metering(*counter);
  // The worker's agent lasts its life: it is built again only for a task
  // that names other backends than the one before it.
  std::unique_ptr<Agent> agent;
  BackendSpec agent_src, agent_dest;
  try {
    while (auto frame = read_frame(channel_fd)) {
      const TaskMessage task = decode_task(*frame);
      counter->open_task(task.worker_position, task.task_id);
      TaskReply reply{task.task_id, {}};
      try {
        if (!agent || task.src != agent_src || task.dest != agent_dest) {
          agent.reset();
          auto src = make_source_backend(task.src.type, task.src.access_key, task.src.secret_key, task.src.bucket,
                                         task.src.endpoint);
          auto dest = make_destination_backend(task.dest.access_key, task.dest.secret_key, task.dest.bucket,
                                               task.dest.endpoint);
          agent = std::make_unique<Agent>(src, dest, counter.get());
          agent_src = task.src;
          agent_dest = task.dest;
        }
        reply.result = agent->process_entries(task.keys, task.after_time, task.before_time);
        reply.keys_not_tried = agent->keys_not_tried();
      } catch (const std::exception& e) {
        reply = all_failed(task, failure_args(e).repr());
        counter->update_migration_info(-1, -1, 0, static_cast<int64_t>(task.keys.size()));
      }
      write_frame(channel_fd, encode(reply));
    }
  } catch (const std::exception&) {
    return 1;  // the scheduler is gone or spoke nonsense
  }
  return 0;
}

WorkerPool::WorkerPool(int process_nums, int counter_fd, Callback callback, std::string binary)
    : counter_fd_(counter_fd),
      callback_(std::move(callback)),
      self_path_(binary.empty() ? own_binary() : std::move(binary)) {
  int wake_fds[2];
  if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  wake_read_.reset(wake_fds[0]);
  wake_write_.reset(wake_fds[1]);
  workers_.resize(static_cast<size_t>(std::max(process_nums, 1)));
  for (auto& w : workers_) respawn(w);
  broken_ = std::none_of(workers_.begin(), workers_.end(), [](const Worker& w) { return bool(w.fd); });
  io_thread_ = std::thread([this] { serve(); });
}

WorkerPool::~WorkerPool() {
  if (joined_) return;
  // Abandoned without a join (the run failed): end the workers at once.
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    abandoned_ = true;
    pending_.clear();
    for (auto& w : workers_)
      if (w.pid > 0) ::kill(w.pid, SIGKILL);
    outstanding_ = 0;
  }
  wake();
  if (io_thread_.joinable()) io_thread_.join();
}

void WorkerPool::spawn(Worker& w) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  UniqueFd ours(fds[0]);
  const UniqueFd theirs(fds[1]);  // the parent's copy goes once the child has it
  std::string channel_arg = std::to_string(kChannelFd);
  std::string counter_arg = std::to_string(kCounterFd);
  std::string mode_arg = WORKER_MODE_ARG;
  char* argv[] = {self_path_.data(), mode_arg.data(), channel_arg.data(), counter_arg.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Only async-signal-safe calls until exec: move both descriptors to
    // their fixed numbers without close-on-exec.
    const int channel = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10);
    const int counter = ::fcntl(counter_fd_, F_DUPFD_CLOEXEC, 10);
    if (channel < 0 || counter < 0 || ::dup2(channel, kChannelFd) < 0 || ::dup2(counter, kCounterFd) < 0) _exit(127);
    // A worker dies with its scheduler: an orphan would go on copying keys
    // whose outcomes nobody records. The check after the call covers a
    // scheduler that died before it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(127);
    // Workers take signals as any process does, whatever the scheduler blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(self_path_.c_str(), argv);
    _exit(127);
  }
  w.pid = pid;
  w.fd = std::move(ours);
  w.busy = false;
  w.answered = false;
}

// Starts a worker in slot `w`, trying again a few times when the system
// refuses; a slot that cannot be filled stays empty (no channel).
void WorkerPool::respawn(Worker& w) {
  while (w.failed_starts < kMaxFailedStarts) {
    try {
      spawn(w);
      return;
    } catch (const std::exception& e) {
      ++w.failed_starts;
      LOG_ERROR(std::string("Fail to start a worker process, error msg: ") + e.what());
    }
  }
}

bool WorkerPool::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

// With no worker left, nothing would ever take the pending tasks: they come
// back as failures so that their keys are recorded and the run can end.
void WorkerPool::fail_pending_if_broken() {
  std::deque<TaskMessage> lost;
  {
    std::lock_guard lock(mutex_);
    if (!broken_ || abandoned_) return;
    lost.swap(pending_);
  }
  const std::string text = arg_list_text({Value(std::string("No worker process could be started"))});
  for (const auto& task : lost) complete(task, all_failed(task, text), -1);
}

void WorkerPool::submit(TaskMessage task) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(task));
    ++outstanding_;
  }
  wake();
}

size_t WorkerPool::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

void WorkerPool::wait_for_change(double timeout_s) {
  std::unique_lock lock(mutex_);
  const size_t seen = outstanding_;
  changed_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return outstanding_ != seen; });
}

void WorkerPool::close_and_join() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
  }
  wake();
  if (io_thread_.joinable()) io_thread_.join();
  joined_ = true;
}

void WorkerPool::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &byte, 1);
}

void WorkerPool::dispatch_locked() {
  for (size_t position = 0; position < workers_.size(); ++position) {
    Worker& w = workers_[position];
    if (pending_.empty()) return;
    if (w.busy || !w.fd) continue;
    w.task = std::move(pending_.front());
    pending_.pop_front();
    w.task.worker_position = static_cast<int>(position);
    w.busy = true;
    try {
      write_frame(w.fd.get(), encode(w.task));
    } catch (const std::exception&) {
      // The worker is gone; its end of the channel reports it next.
    }
  }
}

void WorkerPool::complete(const TaskMessage& task, const TaskReply& reply, pid_t worker) {
  try {
    callback_(task, reply, worker);
  } catch (...) {
    // The callback reports its own failures; the pool keeps going.
  }
  {
    std::lock_guard lock(mutex_);
    if (outstanding_ > 0) --outstanding_;
  }
  changed_.notify_all();
}

bool WorkerPool::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void WorkerPool::on_readable(Worker& w) {
  std::optional<std::string> frame;
  try {
    frame = read_frame(w.fd.get());
  } catch (const std::exception& e) {
    return on_worker_lost(w, e.what());
  }
  if (!frame) return on_worker_lost(w, "channel closed");
  TaskReply reply;
  try {
    reply = decode_reply(*frame);
  } catch (const std::exception& e) {
    return on_worker_lost(w, e.what());
  }
  TaskMessage task;
  {
    std::unique_lock lock(mutex_);
    if (!w.busy || reply.task_id != w.task.task_id) {
      // An answer to no task it holds: the worker cannot be trusted.
      lock.unlock();
      ::kill(w.pid, SIGKILL);
      return on_worker_lost(w, "answer to a task it does not hold");
    }
    w.busy = false;
    w.answered = true;
    w.failed_starts = 0;
    task = std::move(w.task);
    if (abandoned_) return;
  }
  complete(task, reply, w.pid);
}

void WorkerPool::on_worker_lost(Worker& w, const std::string& why) {
  w.fd.reset();
  const int status = reap(w.pid);
  w.pid = -1;
  // A worker that ends by itself before its first answer never got going
  // (the binary could not be executed, or it could not attach the counter);
  // one killed by a signal is replaced as any lost worker is.
  if (!w.answered && !WIFSIGNALED(status)) ++w.failed_starts;
  bool had_task;
  TaskMessage task;
  {
    std::lock_guard lock(mutex_);
    had_task = w.busy;
    task = std::move(w.task);
    w.busy = false;
  }
  if (had_task && !abandoned()) {
    const std::string text = arg_list_text({Value("The worker process ended unexpectedly (" + exit_text(status) +
                                                  ", " + why + ")")});
    LOG_ERROR("Worker task lost, error msg: " + text);
    complete(task, all_failed(task, text), -1);
  }
  std::lock_guard lock(mutex_);
  if (!abandoned_ && (!closing_ || !pending_.empty())) respawn(w);
  if (std::none_of(workers_.begin(), workers_.end(), [](const Worker& x) { return bool(x.fd); }) &&
      std::all_of(workers_.begin(), workers_.end(), [](const Worker& x) { return x.failed_starts >= kMaxFailedStarts; })) {
    if (!broken_) LOG_ERROR("No worker process is left and none can be started");
    broken_ = true;
  }
}

void WorkerPool::serve() {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    fail_pending_if_broken();
    {
      std::lock_guard lock(mutex_);
      dispatch_locked();
      if (closing_ && outstanding_ == 0) break;
      if (closing_ && pending_.empty() && std::none_of(workers_.begin(), workers_.end(), [](const Worker& w) {
            return bool(w.fd);
          }))
        break;
      fds.push_back({wake_read_.get(), POLLIN, 0});
      owners.push_back(nullptr);
      for (auto& w : workers_) {
        if (!w.fd) continue;
        fds.push_back({w.fd.get(), POLLIN, 0});
        owners.push_back(&w);
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (!owners[i]) {
        char drain[64];
        while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
        }
        continue;
      }
      on_readable(*owners[i]);
    }
  }
  // Every task is done: closing the channels ends the workers.
  for (auto& w : workers_) w.fd.reset();
  for (auto& w : workers_) {
    if (w.pid > 0) reap(w.pid);
    w.pid = -1;
  }
}
