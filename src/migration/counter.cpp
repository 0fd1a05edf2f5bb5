#include "migration/counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "migration/outage_breaker.h"
#include "migration/run_traffic.h"

namespace {

using Guard = ProcessMutexGuard;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

int64_t current_tick() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return ms / 10;
}

// ---------------------------------------------------------------- ProcessMutex

void ProcessMutex::init() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw_errno(rc, "counter mutex init");
}

void ProcessMutex::lock() {
  const int rc = pthread_mutex_lock(&mutex);
  if (rc == 0) return;
  if (rc == EOWNERDEAD) {
    // The previous holder died inside its critical section. Whatever it left
    // is at worst a partly cleared window or a partly added tally, both of
    // which are still valid counts; carrying on beats stalling every worker.
    pthread_mutex_consistent(&mutex);
    return;
  }
  throw_errno(rc, "counter mutex lock");
}

void ProcessMutex::unlock() { pthread_mutex_unlock(&mutex); }

// ---------------------------------------------------------------- MigCounter

void MigCounter::init() {
  lock.init();
  kWindowsSize = KWINDOWSSIZE;
  last_timestamp = 0;
  last_pos = 0;
  for (auto& v : array) v = 0;
}

void MigCounter::Update(int64_t now) {
  int64_t d;
  if (__builtin_sub_overflow(now, last_timestamp, &d)) {
    // Only reachable with absurd ticks; the sign of the true difference is
    // that of `now` here, and a huge positive gap clears everything.
    d = now > last_timestamp ? kWindowsSize : 0;
  }
  if (d <= 0) return;
  if (d >= kWindowsSize) {
    for (int i = 0; i < kWindowsSize; ++i) array[i] = 0;
    return;
  }
  for (int64_t i = 1; i <= d; ++i) array[(last_pos + i) % kWindowsSize] = 0;
}

void MigCounter::PutLocked(int64_t now, int64_t n) {
  Update(now);
  last_timestamp = now;
  int p = static_cast<int>(now % kWindowsSize);
  if (p < 0) p += kWindowsSize;  // ticks before the epoch still map into the ring
  if (p == last_pos) {
    array[p] += n;
  } else {
    array[p] = n;
    last_pos = p;
  }
}

int64_t MigCounter::GetLocked(int64_t now) {
  Update(now);
  int64_t sum = 0;
  for (int i = 0; i < kWindowsSize; ++i) sum += array[i];
  return sum;
}

// The whole operation runs under the lock: a reader's clearing must never
// fall between a writer's clearing and its store.
void MigCounter::Put(int64_t now, int64_t n) {
  Guard g(lock);
  PutLocked(now, n);
}

int64_t MigCounter::Get(int64_t now) {
  Guard g(lock);
  return GetLocked(now);
}

// ---------------------------------------------------------------- MigCounterMS

void MigCounterMS::init() {
  kWindowsSize = KWINDOWSSIZE;
  counter.init();
}

void MigCounterMS::Put(int64_t n) {
  Guard g(counter.lock);
  counter.PutLocked(current_tick(), n);
}

double MigCounterMS::Get() {
  int64_t s;
  {
    Guard g(counter.lock);
    s = counter.GetLocked(current_tick());
  }
  // Divide first, then scale: the window spans kWindowsSize/100 seconds.
  return static_cast<double>(s) / kWindowsSize * 100;
}

// ---------------------------------------------------------------- ThreadCounter

void ThreadCounter::init() {
  download_counter.init();
  upload_counter.init();
  info_lock.init();
  thread_migration_info = MigrationInfo{};
}

void ThreadCounter::DownLoadPut(int64_t n) { download_counter.Put(n); }
void ThreadCounter::UpLoadPut(int64_t n) { upload_counter.Put(n); }
double ThreadCounter::DownLoadGet() { return download_counter.Get(); }
double ThreadCounter::UpLoadGet() { return upload_counter.Get(); }

void ThreadCounter::put_migration_info(int64_t ignored, int64_t failed, int64_t finished,
                                       int64_t size) {
  Guard g(info_lock);
  thread_migration_info.ignored_nums += ignored;
  thread_migration_info.failed_nums += failed;
  thread_migration_info.finished_nums += finished;
  thread_migration_info.finished_size += size;
}

MigrationInfo ThreadCounter::get_migration_info() {
  Guard g(info_lock);
  return thread_migration_info;
}

namespace {

void add_info(MigrationInfo& total, const MigrationInfo& v) {
  total.ignored_nums += v.ignored_nums;
  total.failed_nums += v.failed_nums;
  total.finished_nums += v.finished_nums;
  total.finished_size += v.finished_size;
}

}  // namespace

// ---------------------------------------------------------------- AgentCounter

std::pair<double, double> AgentCounter::GetAgentRate() {
  double down = 0, up = 0;
  for (int i = 0; i < thread_nums; ++i) {
    down += thread_counter_list[i].DownLoadGet();
    up += thread_counter_list[i].UpLoadGet();
  }
  return {down, up};
}

MigrationInfo AgentCounter::get_migration_info() {
  MigrationInfo total{};
  for (int i = 0; i < thread_nums; ++i) add_info(total, thread_counter_list[i].get_migration_info());
  return total;
}

// ---------------------------------------------------------------- VantuCounter

// Layout of the mapping: this header, then one flag byte per slot, then
// (aligned) P*T ThreadCounters in row-major order and the overflow slot, then
// P task ledgers, then the outage breaker and the run's traffic. Everything is plain data so that
// every process can use it where it is mapped.
struct VantuCounter::Shared {
  uint64_t magic;
  uint32_t version;
  int32_t process_nums;
  int32_t thread_nums;
  uint64_t total_size;
  uint64_t counters_offset;
  uint64_t ledgers_offset;
  uint64_t breaker_offset;
  uint64_t traffic_offset;
  ProcessMutex lock;  // guards the flags
  ProcessMutex tally_lock;  // guards `settled` and the ledgers
  MigrationInfo settled;    // final tallies of settled tasks
};

// The provisional tallies of the task a worker runs.
struct VantuCounter::TaskLedger {
  uint64_t task_id;
  MigrationInfo counted;
};

namespace {

constexpr uint64_t kMagic = 0x52544e43'55544e56ULL;  // "VNTUCNTR"
constexpr uint32_t kVersion = 3;
constexpr size_t kCounterAlign = 64;  // keeps slots on cache-line boundaries

struct Layout {
  size_t flags_offset;
  size_t counters_offset;
  size_t ledgers_offset;
  size_t breaker_offset;
  size_t traffic_offset;
  size_t total;
};

// `offset` rounded up to the next multiple of kCounterAlign; false on overflow.
bool aligned(size_t offset, size_t& out) {
  if (offset > SIZE_MAX - kCounterAlign) return false;
  out = (offset + kCounterAlign - 1) / kCounterAlign * kCounterAlign;
  return true;
}

// Returns false when the sizes are unusable or overflow.
bool layout_for(int64_t p, int64_t t, size_t header, size_t ledger_size, Layout& out) {
  if (p < 1 || t < 1) return false;
  size_t slots;
  if (__builtin_mul_overflow(static_cast<size_t>(p), static_cast<size_t>(t), &slots)) return false;
  size_t counters_bytes;
  if (__builtin_mul_overflow(slots + 1, sizeof(ThreadCounter), &counters_bytes)) return false;
  size_t ledgers_bytes;
  if (__builtin_mul_overflow(static_cast<size_t>(p), ledger_size, &ledgers_bytes)) return false;
  out.flags_offset = header;
  size_t end;
  if (__builtin_add_overflow(header, slots, &end) || !aligned(end, out.counters_offset)) return false;
  if (__builtin_add_overflow(out.counters_offset, counters_bytes, &end) || !aligned(end, out.ledgers_offset))
    return false;
  if (__builtin_add_overflow(out.ledgers_offset, ledgers_bytes, &end) || !aligned(end, out.breaker_offset))
    return false;
  if (__builtin_add_overflow(out.breaker_offset, sizeof(OutageBreaker), &end) || !aligned(end, out.traffic_offset))
    return false;
  if (__builtin_add_overflow(out.traffic_offset, sizeof(RunTraffic), &out.total)) return false;
  return out.total <= static_cast<size_t>(INT64_MAX);
}

// Templates so that they can be handed VantuCounter's private header type.
template <class S>
uint8_t* flags_of(S* shared) {
  return reinterpret_cast<uint8_t*>(shared) + sizeof(S);
}

template <class S>
ThreadCounter* counters_of(S* shared) {
  return reinterpret_cast<ThreadCounter*>(reinterpret_cast<char*>(shared) + shared->counters_offset);
}

}  // namespace

static_assert(alignof(ThreadCounter) <= kCounterAlign);
static_assert(alignof(OutageBreaker) <= kCounterAlign);
static_assert(alignof(RunTraffic) <= kCounterAlign);

VantuCounter::VantuCounter(UniqueFd fd, Shared* shared, size_t size)
    : fd_(std::move(fd)), shared_(shared), size_(size) {}

std::unique_ptr<VantuCounter> VantuCounter::create(int process_nums, int thread_nums) {
  Layout layout{};
  if (!layout_for(process_nums, thread_nums, sizeof(Shared), sizeof(TaskLedger), layout))
    throw std::invalid_argument("counter sizes must be at least 1: " + std::to_string(process_nums) +
                                " x " + std::to_string(thread_nums));

  UniqueFd fd(memfd_create("vantu-counter", MFD_CLOEXEC));
  if (!fd) throw_errno(errno, "memfd_create");
  if (ftruncate(fd.get(), static_cast<off_t>(layout.total)) != 0) throw_errno(errno, "ftruncate counter memory");
  void* mem = mmap(nullptr, layout.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mem == MAP_FAILED) throw_errno(errno, "mmap counter memory");

  // The fresh mapping is all zero bytes; every flag starts free.
  auto* shared = new (mem) Shared{};
  shared->version = kVersion;
  shared->process_nums = process_nums;
  shared->thread_nums = thread_nums;
  shared->total_size = layout.total;
  shared->counters_offset = layout.counters_offset;
  shared->ledgers_offset = layout.ledgers_offset;
  shared->breaker_offset = layout.breaker_offset;
  shared->traffic_offset = layout.traffic_offset;
  try {
    shared->lock.init();
    shared->tally_lock.init();
    auto* counters = reinterpret_cast<ThreadCounter*>(static_cast<char*>(mem) + layout.counters_offset);
    const size_t slots = static_cast<size_t>(process_nums) * thread_nums + 1;
    for (size_t i = 0; i < slots; ++i) (new (&counters[i]) ThreadCounter)->init();
    auto* ledgers = reinterpret_cast<TaskLedger*>(static_cast<char*>(mem) + layout.ledgers_offset);
    for (int i = 0; i < process_nums; ++i) new (&ledgers[i]) TaskLedger{};
    (new (static_cast<char*>(mem) + layout.breaker_offset) OutageBreaker)->init();
    (new (static_cast<char*>(mem) + layout.traffic_offset) RunTraffic)->init();
  } catch (...) {
    munmap(mem, layout.total);
    throw;
  }
  // Written last: an attacher that sees the magic sees a complete counter.
  __atomic_store_n(&shared->magic, kMagic, __ATOMIC_RELEASE);
  return std::unique_ptr<VantuCounter>(new VantuCounter(std::move(fd), shared, layout.total));
}

std::unique_ptr<VantuCounter> VantuCounter::attach(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0)
    throw std::runtime_error("counter: bad descriptor " + std::to_string(fd));
  if (st.st_size < static_cast<off_t>(sizeof(Shared)))
    throw std::runtime_error("counter: descriptor " + std::to_string(fd) + " is too small");
  const size_t size = static_cast<size_t>(st.st_size);
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED)
    throw std::runtime_error("counter: cannot map descriptor " + std::to_string(fd) + ": " +
                             std::strerror(errno));

  auto* shared = static_cast<Shared*>(mem);
  Layout layout{};
  const bool ok = __atomic_load_n(&shared->magic, __ATOMIC_ACQUIRE) == kMagic &&
                  shared->version == kVersion &&
                  layout_for(shared->process_nums, shared->thread_nums, sizeof(Shared), sizeof(TaskLedger), layout) &&
                  layout.total == size && shared->total_size == size &&
                  shared->counters_offset == layout.counters_offset &&
                  shared->ledgers_offset == layout.ledgers_offset && shared->breaker_offset == layout.breaker_offset &&
                  shared->traffic_offset == layout.traffic_offset;
  if (!ok) {
    munmap(mem, size);
    throw std::runtime_error("counter: descriptor " + std::to_string(fd) +
                             " holds no counter of this version");
  }
  // Our own descriptor, so that the caller's stays the caller's to close.
  UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) {
    const int err = errno;
    munmap(mem, size);
    throw std::runtime_error(std::string("counter: cannot duplicate descriptor: ") + std::strerror(err));
  }
  return std::unique_ptr<VantuCounter>(new VantuCounter(std::move(own), shared, size));
}

VantuCounter::~VantuCounter() { munmap(shared_, size_); }

int VantuCounter::process_nums() const { return shared_->process_nums; }
int VantuCounter::thread_nums() const { return shared_->thread_nums; }

void VantuCounter::Lock() { shared_->lock.lock(); }
void VantuCounter::Unlock() { shared_->lock.unlock(); }

AgentCounter VantuCounter::GetAgentCounter(int id) {
  const int t = shared_->thread_nums;
  return AgentCounter(t, counters_of(shared_) + static_cast<size_t>(id) * t);
}

ThreadCounter& VantuCounter::slot(int aid, int tid) {
  const int p = shared_->process_nums, t = shared_->thread_nums;
  ThreadCounter* counters = counters_of(shared_);
  // Anything outside the grid, (-1, -1) included, goes to the spare slot
  // after the last row rather than into some other thread's slot.
  if (aid < 0 || aid >= p || tid < 0 || tid >= t) return counters[static_cast<size_t>(p) * t];
  return counters[static_cast<size_t>(aid) * t + tid];
}

std::pair<int, int> VantuCounter::GetCounter() {
  const int p = shared_->process_nums, t = shared_->thread_nums;
  uint8_t* flags = flags_of(shared_);
  Guard g(shared_->lock);
  for (int aid = 0; aid < p; ++aid) {
    for (int tid = 0; tid < t; ++tid) {
      uint8_t& flag = flags[static_cast<size_t>(aid) * t + tid];
      if (!flag) {
        flag = 1;
        return {aid, tid};
      }
    }
  }
  return {-1, -1};
}

void VantuCounter::ReleaseCounter(int aid, int tid) {
  const int p = shared_->process_nums, t = shared_->thread_nums;
  if (aid < 0 || aid >= p || tid < 0 || tid >= t) return;
  Guard g(shared_->lock);
  flags_of(shared_)[static_cast<size_t>(aid) * t + tid] = 0;
}

void VantuCounter::DownLoadPut(int aid, int tid, int64_t n) {
  slot(aid, tid).DownLoadPut(n);
  add_shared(traffic().bytes_read, n);
}

void VantuCounter::UpLoadPut(int aid, int tid, int64_t n) {
  slot(aid, tid).UpLoadPut(n);
  add_shared(traffic().bytes_written, n);
}

void VantuCounter::update_migration_info(int aid, int tid, int64_t ignored_nums, int64_t failed_nums,
                                         int64_t finished_nums, int64_t finished_size) {
  if (TaskLedger* open = ledger(open_position_)) {
    Guard g(shared_->tally_lock);
    add_info(open->counted, MigrationInfo{ignored_nums, failed_nums, finished_nums, finished_size});
    return;
  }
  slot(aid, tid).put_migration_info(ignored_nums, failed_nums, finished_nums, finished_size);
}

VantuCounter::TaskLedger* VantuCounter::ledger(int position) {
  if (position < 0 || position >= shared_->process_nums) return nullptr;
  return reinterpret_cast<TaskLedger*>(reinterpret_cast<char*>(shared_) + shared_->ledgers_offset) + position;
}

void VantuCounter::open_task(int position, uint64_t task_id) {
  TaskLedger* opened = ledger(position);
  open_position_ = opened ? position : -1;
  if (!opened) return;
  Guard g(shared_->tally_lock);
  opened->task_id = task_id;
  opened->counted = MigrationInfo{};
}

void VantuCounter::settle_task(int position, uint64_t task_id, const MigrationInfo& outcome) {
  TaskLedger* held = ledger(position);
  Guard g(shared_->tally_lock);
  add_info(shared_->settled, outcome);
  if (held && held->task_id == task_id) held->counted = MigrationInfo{};
}

OutageBreaker& VantuCounter::outage_breaker() {
  return *reinterpret_cast<OutageBreaker*>(reinterpret_cast<char*>(shared_) + shared_->breaker_offset);
}

RunTraffic& VantuCounter::traffic() {
  return *reinterpret_cast<RunTraffic*>(reinterpret_cast<char*>(shared_) + shared_->traffic_offset);
}

std::pair<double, double> VantuCounter::GetRate() {
  double down = 0, up = 0;
  const int p = shared_->process_nums;
  for (int aid = 0; aid < p; ++aid) {
    const auto [d, u] = GetAgentCounter(aid).GetAgentRate();
    down += d;
    up += u;
  }
  // The spare slot too: bytes recorded under a bad slot still happened.
  ThreadCounter& spare = slot(-1, -1);
  down += spare.DownLoadGet();
  up += spare.UpLoadGet();
  return {down, up};
}

MigrationInfo VantuCounter::get_migration_info() {
  MigrationInfo total{};
  const int p = shared_->process_nums;
  for (int aid = 0; aid < p; ++aid) add_info(total, GetAgentCounter(aid).get_migration_info());
  add_info(total, slot(-1, -1).get_migration_info());
  // Settled outcomes and open ledgers under one lock: a task being settled
  // is seen either in its ledger or in the settled tallies, never in both.
  Guard g(shared_->tally_lock);
  add_info(total, shared_->settled);
  for (int position = 0; position < p; ++position) add_info(total, ledger(position)->counted);
  return total;
}
