/*
 * A producer thread gathers listed objects into batches and queues them, and the reader takes them
 * out one at a time. The queue and the end flags are shared under the mutex; the current batch and
 * position belong to the reader alone, so next must be called from one thread.
 */
#include "verify/listing_stream.h"

// The thread is the last member declared, so it starts after all the state it uses is built.
ListingStream::ListingStream(std::shared_ptr<RangeLister> lister, KeySpan range)
    : lister_(std::move(lister)), thread_([this, range] { run(range); }) {}

ListingStream::~ListingStream() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ListingStream::run(const KeySpan& range) {
  Batch batch;
  std::exception_ptr failure;
  try {
    lister_->list(range, [&](const ListedObject& object) {
      batch.push_back(object);
      ++listed_;
      if (batch.size() < BATCH) return true;
      // False, once the stream is being destroyed, makes the lister stop early.
      return push(std::exchange(batch, {}));
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // What was listed before a failure is read before the failure.
  push(std::move(batch));
  {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    done_ = true;
  }
  changed_.notify_all();
}

bool ListingStream::push(Batch batch) {
  std::unique_lock lock(mutex_);
  // A full queue holds the listing back; stopping also wakes it, or the destructor's join would
  // never return.
  changed_.wait(lock, [&] { return stopped_ || waiting_.size() < WAITING_BATCHES; });
  if (stopped_) return false;
  if (!batch.empty()) waiting_.push_back(std::move(batch));
  changed_.notify_all();
  return true;
}

std::optional<ListedObject> ListingStream::next() {
  if (position_ < current_.size()) return std::move(current_[position_++]);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !waiting_.empty() || done_; });
  if (waiting_.empty()) {
    if (failure_) std::rethrow_exception(failure_);
    return std::nullopt;
  }
  current_ = std::move(waiting_.front());
  waiting_.pop_front();
  position_ = 0;
  changed_.notify_all();
  // Empty batches are never queued, so a first element exists.
  return std::move(current_[position_++]);
}
