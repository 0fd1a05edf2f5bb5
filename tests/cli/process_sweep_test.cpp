// The sweeps kill by name, so every process these tests create bears a name
// unique to this test process: nothing else on the machine can be hit.

#include "cli/process_sweep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/wait_until.h"

namespace {

// At most 15 characters, the kernel's limit for a process name.
std::string unique_name(char tag) {
  return ("vantu" + std::string(1, tag) + std::to_string(getpid())).substr(0, 15);
}

// The state letter of a process, or 0 when it is gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Dead: gone, or a zombie that its new parent has not reaped yet.
bool dead(pid_t pid) {
  const char s = state_of(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

bool dies_within(pid_t pid, std::chrono::seconds limit) {
  return wait_until([pid] { return dead(pid); }, limit, std::chrono::milliseconds(10));
}

// In a forked process: takes the name and arms a timer so that nothing
// outlives a failed test for long.
void become(const std::string& name) {
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  alarm(60);
}

// A child of this process named `name`, waiting to be killed.
pid_t spawn_child(const std::string& name) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    become(name);
    const char ready = 'r';
    (void)!write(fds[1], &ready, 1);
    for (;;) pause();
  }
  close(fds[1]);
  char ready = 0;
  (void)!read(fds[0], &ready, 1);
  close(fds[0]);
  return pid;
}

struct Orphan {
  pid_t pid = -1;
  pid_t ppid = -1;  // its parent once its own parent has exited
  int pipe_fd = -1; // what the orphan writes after its report, EOF when it dies
};

// A process named `name` whose parent has exited (a double fork). It reports
// its pid and new parent; with `sweep_itself` it then runs
// kill_residual(name) itself and writes one byte if it survived.
Orphan spawn_orphan(const std::string& name, bool sweep_itself) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t middle = fork();
  if (middle == 0) {
    close(fds[0]);
    const pid_t parent = getpid();
    if (fork() == 0) {
      become(name);
      while (getppid() == parent) usleep(1000);
      const pid_t report[2] = {getpid(), getppid()};
      (void)!write(fds[1], report, sizeof report);
      if (sweep_itself) {
        kill_residual(name);
        const char alive = 'a';
        (void)!write(fds[1], &alive, 1);
        _exit(0);
      }
      for (;;) pause();
    }
    _exit(0);
  }
  close(fds[1]);
  waitpid(middle, nullptr, 0);
  pid_t report[2] = {-1, -1};
  if (read(fds[0], report, sizeof report) != sizeof report) {
    close(fds[0]);
    return {};
  }
  return {report[0], report[1], fds[0]};
}

TEST(ProcessSweep, ListProcessesAscendingWithNamesAndParents) {
  // Blanks and parentheses in a name must not confuse the parse of stat.
  const std::string odd_name = "x) y (z";
  const pid_t child = spawn_child(odd_name);
  ASSERT_GT(child, 0);

  const auto procs = list_processes();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_EQ(std::adjacent_find(procs.begin(), procs.end(),
                               [](const auto& a, const auto& b) { return a.pid >= b.pid; }),
            procs.end())
      << "not in strictly ascending pid order";
  std::ifstream comm("/proc/self/comm");
  std::string self_name;
  std::getline(comm, self_name);
  bool saw_self = false;
  bool saw_child = false;
  for (const auto& p : procs) {
    if (p.pid == getpid()) {
      saw_self = true;
      EXPECT_EQ(p.name, self_name);
      EXPECT_EQ(p.ppid, getppid());
    }
    if (p.pid == child) {
      saw_child = true;
      EXPECT_EQ(p.name, odd_name);
      EXPECT_EQ(p.ppid, getpid());
    }
  }
  EXPECT_TRUE(saw_self);
  EXPECT_TRUE(saw_child);
}

TEST(ProcessSweep, KillResidualKillsOrphansOnly) {
  const std::string name = unique_name('r');
  const Orphan orphan = spawn_orphan(name, false);
  ASSERT_GT(orphan.pid, 0);
  close(orphan.pipe_fd);
  if (orphan.ppid != 1) {
    kill(orphan.pid, SIGKILL);
    GTEST_SKIP() << "orphans are adopted by pid " << orphan.ppid
                 << " (a subreaper), not by pid 1, in this environment";
  }
  const pid_t child = spawn_child(name);
  ASSERT_GT(child, 0);

  kill_residual(name);

  EXPECT_TRUE(dies_within(orphan.pid, std::chrono::seconds(5)));
  EXPECT_FALSE(dead(child)) << "a process whose parent lives was killed";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (!dead(orphan.pid)) kill(orphan.pid, SIGKILL);
}

TEST(ProcessSweep, KillResidualSparesTheSweepingOrphan) {
  const Orphan orphan = spawn_orphan(unique_name('s'), true);
  ASSERT_GT(orphan.pid, 0);
  char alive = 0;
  const ssize_t n = read(orphan.pipe_fd, &alive, 1);
  close(orphan.pipe_fd);
  if (orphan.ppid != 1) {
    GTEST_SKIP() << "orphans are adopted by pid " << orphan.ppid
                 << " (a subreaper), not by pid 1, in this environment";
  }
  EXPECT_EQ(n, 1) << "the sweeping process killed itself";
  EXPECT_EQ(alive, 'a');
}

// The stop sweep's rule: every process of the name, whatever its parent,
// except the sweeping process itself.
TEST(ProcessSweep, KillNamedKillsAllButItself) {
  const std::string name = unique_name('k');
  const pid_t child = spawn_child(name);
  ASSERT_GT(child, 0);

  char own_name[16] = {};
  prctl(PR_GET_NAME, own_name, 0, 0, 0);
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  kill_named(name, false);
  prctl(PR_SET_NAME, own_name, 0, 0, 0);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
