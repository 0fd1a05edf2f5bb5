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
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  return true;
}

SideReadPool::SideReadPool(size_t threads) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK_BYTES);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    pthread_t thread;
    // A thread the system refuses leaves its reads to the threads that want them.
    if (pthread_create(&thread, &attr, &SideReadPool::thread_main, this) != 0) break;
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
}

SideReadPool::~SideReadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void* SideReadPool::thread_main(void* self) {
  static_cast<SideReadPool*>(self)->serve();
  return nullptr;
}

void SideReadPool::serve() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->run_if_unclaimed();
  }
}

SideReadPool::Read SideReadPool::start(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  if (!threads_.empty()) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    wake_.notify_one();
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
  if (!job->run_if_unclaimed()) {
    std::unique_lock lock(job->mutex);
    job->done_cv.wait(lock, [&] { return job->done; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

// A read whose result was never wanted is dropped if no thread took it yet,
// and otherwise waited for, as its work may refer to what the handle's owner
// is about to release.
void SideReadPool::Read::finish() noexcept {
  if (!job_) return;
  const auto job = std::exchange(job_, nullptr);
  if (job->claimed.exchange(true)) {
    std::unique_lock lock(job->mutex);
    job->done_cv.wait(lock, [&] { return job->done; });
  }
}
