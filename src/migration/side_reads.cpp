#include "migration/side_reads.h"

#include <utility>

namespace {

// Enough for a request's signing, its transfer and the parse of a small
// answer; the default of 8 MiB would be reserved a thousand times over.
constexpr size_t STACK_BYTES = 256 * 1024;

}  // namespace

bool SideReadPool::Job::run_if_unclaimed() {
  if (claimed.exchange(true)) return false;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  done.store(true);
  done.notify_all();
  return true;
}

SideReadPool::SideReadPool(size_t lanes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK_BYTES);
  lanes_.reserve(lanes);
  for (size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>();
    // A lane the system refuses leaves its reads to the thread that wants them.
    if (pthread_create(&lane->thread, &attr, &SideReadPool::lane_main, lane.get()) != 0) break;
    lanes_.push_back(std::move(lane));
  }
  pthread_attr_destroy(&attr);
}

SideReadPool::~SideReadPool() {
  for (auto& lane : lanes_) {
    lane->stopping = true;
    lane->posted.release();
  }
  for (auto& lane : lanes_) pthread_join(lane->thread, nullptr);
}

void* SideReadPool::lane_main(void* arg) {
  Lane& lane = *static_cast<Lane*>(arg);
  for (;;) {
    lane.posted.acquire();
    if (lane.stopping) return nullptr;
    const auto job = std::move(lane.job);
    job->run_if_unclaimed();
    lane.finished.fetch_add(1, std::memory_order_release);
  }
}

SideReadPool::Read SideReadPool::start(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  for (auto& lane : lanes_) {
    if (lane->finished.load(std::memory_order_acquire) != lane->given) continue;
    lane->job = job;
    ++lane->given;
    lane->posted.release();
    break;
  }
  return Read(std::move(job));
}

SideReadPool::Read& SideReadPool::Read::operator=(Read&& other) noexcept {
  if (this != &other) {
    finish();
    job_ = std::move(other.job_);
  }
  return *this;
}

void SideReadPool::Read::wait() {
  if (!job_) return;
  const auto job = std::exchange(job_, nullptr);
  if (!job->run_if_unclaimed()) job->wait_done();
  if (job->error) std::rethrow_exception(job->error);
}

// A read whose result was never wanted is dropped if no lane took it yet,
// and otherwise waited for, as its work may refer to what the handle's owner
// is about to release.
void SideReadPool::Read::finish() noexcept {
  if (!job_) return;
  const auto job = std::exchange(job_, nullptr);
  if (job->claimed.exchange(true)) job->wait_done();
}
