// The worker pool when workers cannot run: every task comes back as
// failures, the pool says it is broken, and nothing hangs or dies of SIGPIPE.
#include "migration/worker_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "common/unique_fd.h"
#include "migration/counter.h"

namespace {

TaskMessage task_of(uint64_t id, size_t keys, size_t key_length) {
  TaskMessage task;
  task.task_id = id;
  for (size_t i = 0; i < keys; ++i) task.keys.push_back(std::to_string(id) + "/" + std::string(key_length, 'k') + std::to_string(i));
  return task;
}

TEST(WorkerPool, WorkersThatCannotRunFailTheirTasksAndBreakThePool) {
  struct Case {
    const char* what;
    const char* binary;
  };
  // A binary that cannot be executed, and one that ends at once without
  // reading its channel: writing a large task to it meets a closed socket,
  // which must come back as EPIPE, not as a SIGPIPE that ends this process.
  for (const Case c : {Case{"not executable", "/nonexistent/vantu"}, Case{"ends at once", "/bin/true"}}) {
    SCOPED_TRACE(c.what);
    auto counter = VantuCounter::create(2, 1);
    std::mutex m;
    std::set<std::string> failed;
    std::vector<pid_t> workers;
    WorkerPool pool(2, counter->fd(), [&](const TaskMessage&, const TaskReply& r, pid_t worker) {
      std::lock_guard lock(m);
      for (const auto& e : r.result.migration_failed_objs) failed.insert(e.Key);
      workers.push_back(worker);
    }, c.binary);
    size_t submitted = 0;
    for (uint64_t id = 1; id <= 6; ++id) {
      auto task = task_of(id, 1000, 1000);  // about 1 MB, more than a socket buffer holds
      submitted += task.keys.size();
      pool.submit(std::move(task));
    }
    auto joined = std::async(std::launch::async, [&] { pool.close_and_join(); });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the pool hangs";
    EXPECT_TRUE(pool.broken());
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(failed.size(), submitted);
    for (pid_t w : workers) EXPECT_EQ(w, -1) << "a failed task names no worker, so no marker moves";
  }
}

// The pool's wake-up pipe stays its own until the pool goes: a submit after
// the join must not write into a file opened since, under a descriptor
// number the join gave back.
TEST(WorkerPool, ASubmitAfterTheJoinWritesIntoNoOtherFile) {
  auto counter = VantuCounter::create(1, 1);
  WorkerPool pool(1, counter->fd(), [](const TaskMessage&, const TaskReply&, pid_t) {}, "/nonexistent/vantu");
  pool.close_and_join();
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vantu-late-submit-" + std::to_string(::getpid()));
  std::vector<UniqueFd> files;
  for (int i = 0; i < 4; ++i) files.emplace_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  pool.submit(task_of(1, 1, 1));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::filesystem::remove(path);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
