#include "migration/counter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Initialised in place: a mutex must not be copied once set up.
struct Window : MigCounter {
  Window() { init(); }
};

// --------------------------------------------------------------- MigCounter

TEST(MigCounter, WorkedExampleAcrossRingPositions) {
  // Start ticks chosen so that the first Put lands on last_pos (mod 0), in
  // the middle of the ring, and just before the ring wraps.
  for (int64_t t : {1234500LL, 1234567LL, 1234599LL}) {
    SCOPED_TRACE(t);
    Window c;
    c.Put(t, 5);
    c.Put(t, 3);
    EXPECT_EQ(c.array[t % KWINDOWSSIZE], 8) << "same tick accumulates";
    c.Put(t + 1, 4);
    EXPECT_EQ(c.array[(t + 1) % KWINDOWSSIZE], 4);
    EXPECT_EQ(c.last_pos, (t + 1) % KWINDOWSSIZE);
    EXPECT_EQ(c.Get(t + 50), 12);
    EXPECT_EQ(c.Get(t + 100), 4);
    EXPECT_EQ(c.Get(t + 100), 4) << "Get is idempotent";
    EXPECT_EQ(c.Get(t + 101), 0);
  }
}

TEST(MigCounter, PutsRelativeToThePreviousOne) {
  const int64_t t = 987654;
  struct Case {
    const char* name;
    int64_t second_tick;
    int64_t read_tick;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"same tick adds up", t, t, 12},
      {"next tick keeps both", t + 1, t + 1, 12},
      {"99 ticks later both still inside", t + 99, t + 99, 12},
      {"exactly 100 later restarts the slot", t + 100, t + 100, 7},
      {"200 later restarts the slot", t + 200, t + 200, 7},
      {"far later", t + 1000000, t + 1000000, 7},
  };
  for (const auto& c : cases) {
    Window w;
    w.Put(t, 5);
    w.Put(c.second_tick, 7);
    EXPECT_EQ(w.Get(c.read_tick), c.expected) << c.name;
  }
}

TEST(MigCounter, FreshOrStaleWindowReadsZero) {
  Window w;
  EXPECT_EQ(w.Get(current_tick()), 0);
  w.Put(500, 9);
  EXPECT_EQ(w.Get(599), 9);
  EXPECT_EQ(w.Get(600), 0);
}

TEST(MigCounter, ClockSteppingBackClearsNothing) {
  const int64_t t = 5000;  // slot 0
  {
    // Stepped-back tick on another slot than last_pos: overwrite, not add.
    Window w;
    w.Put(t, 5);
    w.Put(t + 1, 4);
    w.Put(t - 100, 2);  // same ring slot as t, which is not last_pos
    EXPECT_EQ(w.last_timestamp, t - 100);
    EXPECT_EQ(w.last_pos, 0);
    EXPECT_EQ(w.array[0], 2);
    EXPECT_EQ(w.Get(t - 100), 6);
  }
  {
    // Stepped-back tick on last_pos: adds to it.
    Window w;
    w.Put(t, 5);
    w.Put(t - 100, 2);
    EXPECT_EQ(w.Get(t - 100), 7);
  }
  {
    // After stepping back, the next reads measure from the earlier tick.
    Window w;
    w.Put(t, 5);
    w.Put(t + 1, 4);
    w.Put(t - 3, 2);
    EXPECT_EQ(w.Get(t - 3), 11);
    EXPECT_EQ(w.Get(t + 1), 2);  // clears t-2 .. t+1 after slot of t-3
  }
  {
    // A negative tick still maps into the ring.
    Window w;
    w.Put(-5, 1);
    EXPECT_EQ(w.array[95], 1);
    EXPECT_EQ(w.Get(-5), 1);
  }
}

TEST(MigCounterMS, SevenBytesReadAsTheirDoubleRate) {
  MigCounterMS ms;
  ms.init();
  EXPECT_EQ(ms.Get(), 0.0);
  ms.Put(7);
  EXPECT_EQ(ms.Get(), 7.000000000000001);
}

TEST(CounterClock, TickIsWallClockHundredths) {
  const int64_t before = time(nullptr) * 100;
  const int64_t tick = current_tick();
  const int64_t after = (time(nullptr) + 1) * 100;
  EXPECT_GE(tick, before);
  EXPECT_LT(tick, after);
}

// --------------------------------------------------------------- VantuCounter

TEST(VantuCounter, HandsOutSlotsRowMajorLowestFirst) {
  auto c = VantuCounter::create(2, 3);
  EXPECT_EQ(c->process_nums(), 2);
  EXPECT_EQ(c->thread_nums(), 3);
  const std::vector<std::pair<int, int>> order = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {-1, -1}};
  for (const auto& want : order) EXPECT_EQ(c->GetCounter(), want);
  EXPECT_EQ(c->GetCounter(), std::make_pair(-1, -1));

  c->ReleaseCounter(0, 1);
  EXPECT_EQ(c->GetCounter(), std::make_pair(0, 1));
  c->ReleaseCounter(1, 2);
  c->ReleaseCounter(0, 0);
  EXPECT_EQ(c->GetCounter(), std::make_pair(0, 0));
  EXPECT_EQ(c->GetCounter(), std::make_pair(1, 2));

  // Out-of-range releases must not free any real slot.
  for (auto [aid, tid] : std::vector<std::pair<int, int>>{{-1, -1}, {0, 3}, {2, 0}, {-1, 2}, {1, -1}})
    c->ReleaseCounter(aid, tid);
  EXPECT_EQ(c->GetCounter(), std::make_pair(-1, -1));
}

TEST(VantuCounter, DefaultSizes) {
  auto c = VantuCounter::create();
  EXPECT_EQ(c->process_nums(), 12);
  EXPECT_EQ(c->thread_nums(), 16);
}

TEST(VantuCounter, RejectsEmptyGrid) {
  EXPECT_THROW(VantuCounter::create(0, 3), std::invalid_argument);
  EXPECT_THROW(VantuCounter::create(2, -1), std::invalid_argument);
}

TEST(VantuCounter, TalliesAndRatesAddUpOverSlots) {
  auto c = VantuCounter::create(2, 3);
  c->update_migration_info(0, 0, 0, 0, 1, 10);
  c->update_migration_info(1, 2, 0, 0, 1, 20);
  c->update_migration_info(0, 1, 0, 0, 1, 30);
  c->update_migration_info(1, 0, 1);
  c->update_migration_info(0, 2, 0, 1);
  c->update_migration_info(0, 2, 0, 1);
  const MigrationInfo all = c->get_migration_info();
  EXPECT_EQ(all.ignored_nums, 1);
  EXPECT_EQ(all.failed_nums, 2);
  EXPECT_EQ(all.finished_nums, 3);
  EXPECT_EQ(all.finished_size, 60);

  const MigrationInfo row1 = c->GetAgentCounter(1).get_migration_info();
  EXPECT_EQ(row1.ignored_nums, 1);
  EXPECT_EQ(row1.failed_nums, 0);
  EXPECT_EQ(row1.finished_nums, 1);
  EXPECT_EQ(row1.finished_size, 20);

  EXPECT_EQ(c->GetRate(), std::make_pair(0.0, 0.0));
  c->DownLoadPut(0, 0, 100);
  c->DownLoadPut(1, 2, 50);
  c->UpLoadPut(0, 1, 7);
  const auto [down, up] = c->GetRate();
  EXPECT_EQ(down, 150.0);
  EXPECT_EQ(up, 7.000000000000001);
  EXPECT_EQ(c->GetAgentCounter(1).GetAgentRate(), std::make_pair(50.0, 0.0));
}

TEST(VantuCounter, OutOfRangeSlotsLandInTheSpareSlotOnly) {
  const std::vector<std::pair<int, int>> bad = {{-1, -1}, {2, 0}, {0, 3}, {-1, 0}, {0, -1}, {5, 5}, {1, 3}};
  for (auto [aid, tid] : bad) {
    SCOPED_TRACE(std::to_string(aid) + "," + std::to_string(tid));
    auto c = VantuCounter::create(2, 3);
    c->update_migration_info(aid, tid, 1, 2, 3, 4);
    c->DownLoadPut(aid, tid, 100);
    c->UpLoadPut(aid, tid, 200);

    for (int a = 0; a < 2; ++a) {
      AgentCounter row = c->GetAgentCounter(a);
      for (int t = 0; t < 3; ++t) {
        ThreadCounter& tc = row.GetThreadCounter(t);
        const MigrationInfo m = tc.get_migration_info();
        EXPECT_EQ(m.ignored_nums + m.failed_nums + m.finished_nums + m.finished_size, 0) << a << "," << t;
        EXPECT_EQ(tc.DownLoadGet(), 0.0) << a << "," << t;
        EXPECT_EQ(tc.UpLoadGet(), 0.0) << a << "," << t;
      }
    }
    const MigrationInfo all = c->get_migration_info();
    EXPECT_EQ(all.ignored_nums, 1);
    EXPECT_EQ(all.failed_nums, 2);
    EXPECT_EQ(all.finished_nums, 3);
    EXPECT_EQ(all.finished_size, 4);
    EXPECT_EQ(c->GetRate(), std::make_pair(100.0, 200.0));
  }
}

// A slot goes back when its holder is done, also when the holder leaves by
// an exception, and exactly once however often it was moved.
TEST(CounterSlot, GivesItsSlotBackOnceWhenItsHolderIsDone) {
  auto c = VantuCounter::create(1, 2);
  try {
    const CounterSlot held(*c);
    EXPECT_EQ(held.ids(), std::make_pair(0, 0));
    throw std::runtime_error("the holder fails");
  } catch (const std::runtime_error&) {
  }
  {
    CounterSlot first(*c);
    CounterSlot moved(std::move(first));
    EXPECT_EQ(moved.ids(), std::make_pair(0, 0));
    CounterSlot second(*c);
    EXPECT_EQ(second.ids(), std::make_pair(0, 1));
    moved = std::move(second);  // (0, 0) goes back here, (0, 1) moves on
    EXPECT_EQ(c->GetCounter(), std::make_pair(0, 0));
    moved.update_migration_info(0, 0, 1, 7);
  }
  EXPECT_EQ(c->get_migration_info().finished_size, 7);
  EXPECT_EQ(c->GetCounter(), std::make_pair(0, 1));
  EXPECT_EQ(c->GetCounter(), std::make_pair(-1, -1));
}

TEST(VantuCounter, AttachSeesTheSameCounter) {
  auto c = VantuCounter::create(2, 3);
  c->update_migration_info(1, 1, 0, 0, 1, 42);
  EXPECT_EQ(c->GetCounter(), std::make_pair(0, 0));

  auto other = VantuCounter::attach(c->fd());
  EXPECT_NE(other->fd(), c->fd());
  EXPECT_EQ(other->process_nums(), 2);
  EXPECT_EQ(other->thread_nums(), 3);
  EXPECT_EQ(other->get_migration_info().finished_size, 42);
  EXPECT_EQ(other->GetCounter(), std::make_pair(0, 1));

  // The creator going away leaves the attached view working.
  c.reset();
  other->update_migration_info(0, 2, 1);
  EXPECT_EQ(other->get_migration_info().ignored_nums, 1);
  EXPECT_EQ(other->GetCounter(), std::make_pair(0, 2));
}

TEST(VantuCounter, AttachRejectsWhatIsNoCounter) {
  auto c = VantuCounter::create(2, 3);
  const int memfd = memfd_create("not-a-counter", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);

  // A copy of a real counter cut short, and one of the right size with a
  // broken header.
  const off_t real_size = lseek(c->fd(), 0, SEEK_END);
  ASSERT_GT(real_size, 0);
  const int shortened = memfd_create("short", MFD_CLOEXEC);
  std::vector<char> bytes(real_size);
  ASSERT_EQ(pread(c->fd(), bytes.data(), bytes.size(), 0), real_size);
  ASSERT_EQ(pwrite(shortened, bytes.data(), bytes.size() - 64, 0), real_size - 64);
  const int garbled = memfd_create("garbled", MFD_CLOEXEC);
  bytes[0] ^= 0x5a;
  ASSERT_EQ(pwrite(garbled, bytes.data(), bytes.size(), 0), real_size);

  const std::vector<std::pair<const char*, int>> cases = {
      {"negative", -1}, {"closed", 1000}, {"empty memfd", memfd}, {"pipe", pipefd[0]},
      {"cut short", shortened}, {"bad magic", garbled},
  };
  for (const auto& [name, fd] : cases) EXPECT_THROW(VantuCounter::attach(fd), std::runtime_error) << name;
  for (int fd : {memfd, pipefd[0], pipefd[1], shortened, garbled}) close(fd);
}

// --------------------------------------------------------------- processes

// Runs `body` in a forked child and returns the child's pid. The child never
// returns into the test framework.
pid_t in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(VantuCounterProcesses, ManyWorkersKeepExactTotals) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 20000;
  constexpr int64_t kTick = 777;  // a fixed tick, so every Put lands in one slot
  auto c = VantuCounter::create(2, 3);
  // Workers start together when the parent closes the gate, so that they
  // really overlap rather than run one after the other.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);

  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w) {
    pids.push_back(in_child([fd = c->fd(), gate] {
      try {
        close(gate[1]);
        auto mine = VantuCounter::attach(fd);
        const auto [aid, tid] = mine->GetCounter();
        if (aid < 0) return 2;
        char byte;
        if (read(gate[0], &byte, 1) != 0) return 4;
        ThreadCounter& shared = mine->GetAgentCounter(0).GetThreadCounter(0);
        for (int i = 0; i < kRounds; ++i) {
          mine->update_migration_info(aid, tid, 0, 0, 1, 3);
          mine->DownLoadPut(aid, tid, 1);
          // Slot (0, 0) is written by every worker at once.
          mine->update_migration_info(0, 0, 1, 2, 0, 5);
          shared.upload_counter.counter.Put(kTick, 1);
        }
        return 0;
      } catch (...) {
        return 3;
      }
    }));
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) EXPECT_EQ(exit_status(pid), 0);

  const MigrationInfo all = c->get_migration_info();
  EXPECT_EQ(all.ignored_nums, kWorkers * kRounds);
  EXPECT_EQ(all.failed_nums, 2 * kWorkers * kRounds);
  EXPECT_EQ(all.finished_nums, kWorkers * kRounds);
  EXPECT_EQ(all.finished_size, (3 + 5) * int64_t{kWorkers} * kRounds);
  EXPECT_EQ(c->GetAgentCounter(0).GetThreadCounter(0).upload_counter.counter.Get(kTick),
            int64_t{kWorkers} * kRounds);
  // Each worker held its own slot: the next free one is the fifth.
  EXPECT_EQ(c->GetCounter(), std::make_pair(1, 1));
}

TEST(VantuCounterProcesses, KilledLockHolderDoesNotBlockOthers) {
  using Lock = std::function<void(VantuCounter&)>;
  const std::vector<std::pair<const char*, Lock>> holders = {
      {"slot lock", [](VantuCounter& c) { c.Lock(); }},
      {"tally lock", [](VantuCounter& c) { c.GetAgentCounter(0).GetThreadCounter(0).info_lock.lock(); }},
      {"window lock",
       [](VantuCounter& c) { c.GetAgentCounter(0).GetThreadCounter(0).download_counter.counter.lock.lock(); }},
  };
  for (const auto& [name, take] : holders) {
    SCOPED_TRACE(name);
    auto c = VantuCounter::create(2, 3);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = in_child([&, take = take] {
      take(*c);
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) return 1;
      for (;;) pause();
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    kill(pid, SIGKILL);
    EXPECT_EQ(exit_status(pid), 128 + SIGKILL);
    close(ready[0]);
    close(ready[1]);

    // Every operation, twice, so the recovered lock is also usable again.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(c->GetCounter(), std::make_pair(0, round));
      c->update_migration_info(0, 0, 1);
      c->DownLoadPut(0, 0, 10);
    }
    EXPECT_EQ(c->get_migration_info().ignored_nums, 2);
    EXPECT_EQ(c->GetRate().first, 20.0);
  }
}

// A task's tallies count once: what its worker reported while it ran gives
// way to the outcome the scheduler settles it with, also when the worker was
// killed half-way and its keys all came back as failures.
TEST(VantuCounterProcesses, SettledOutcomesReplaceWhatTheWorkerCounted) {
  auto c = VantuCounter::create(2, 3);
  auto run_task = [&](int position, uint64_t task_id, bool killed) {
    const pid_t pid = in_child([&] {
      auto mine = VantuCounter::attach(c->fd());
      mine->open_task(position, task_id);
      for (int i = 0; i < 4; ++i) mine->update_migration_info(0, i % 3, 0, 0, 1, 10);
      mine->update_migration_info(0, 0, 1);
      if (killed) raise(SIGKILL);
      return 0;
    });
    return exit_status(pid);
  };
  auto tally = [&] {
    const MigrationInfo m = c->get_migration_info();
    return std::vector<int64_t>{m.ignored_nums, m.failed_nums, m.finished_nums, m.finished_size};
  };

  ASSERT_EQ(run_task(0, 1, false), 0);
  EXPECT_EQ(tally(), (std::vector<int64_t>{1, 0, 4, 40})) << "a running task shows its progress";
  c->settle_task(0, 1, MigrationInfo{1, 0, 4, 40});
  EXPECT_EQ(tally(), (std::vector<int64_t>{1, 0, 4, 40})) << "a finished task counts once";

  ASSERT_EQ(run_task(1, 2, true), 128 + SIGKILL);
  c->settle_task(1, 2, MigrationInfo{0, 6, 0, 0});  // all six keys of the lost batch failed
  EXPECT_EQ(tally(), (std::vector<int64_t>{1, 6, 4, 40}));

  // A task that never reached a worker has no ledger; a later task of the
  // same position is not touched by settling an earlier one.
  c->settle_task(-1, 3, MigrationInfo{0, 2, 0, 0});
  ASSERT_EQ(run_task(0, 4, false), 0);
  c->settle_task(0, 1, MigrationInfo{});
  EXPECT_EQ(tally(), (std::vector<int64_t>{2, 8, 8, 80}));
}

}  // namespace
