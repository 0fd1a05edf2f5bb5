/*
 * Lists many key ranges at once yet delivers their objects in the order of the ranges. Worker
 * threads claim range numbers from a shared counter and write each range to its own spool, while
 * the calling thread takes the spools in ascending order and replays them into the sink. The sink
 * therefore runs on the calling thread only. A failure or an early end sets one stop flag that the
 * workers check between objects.
 */
#include "shard/ranged_listing.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "shard/listing_spool.h"

namespace fs = std::filesystem;

namespace {

struct SpooledRange {
  std::unique_ptr<ObjectSpool> spool;
  bool done = false;
  std::exception_ptr failure;
};

// Call take() once per range and in ascending order. Numbers are claimed in that order too, so
// after a failure the caller meets the failed range before one that no worker claimed, for which
// it would wait forever.
class RangeWorkers {
 public:
  RangeWorkers(size_t count, const RangeListing& list, const fs::path& spool_dir, const std::string& spool_stem)
      : list_(list), spool_dir_(spool_dir), spool_stem_(spool_stem), ranges_(count) {}

  // The threads use the members and the caller's `list_`, so they are joined before either goes
  // away, also when a replay throws.
  ~RangeWorkers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  void start(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  // Waits for range `i` and hands it over; rethrows its failure.
  std::unique_ptr<ObjectSpool> take(size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ranges_[i].done; });
    if (ranges_[i].failure) std::rethrow_exception(ranges_[i].failure);
    return std::move(ranges_[i].spool);
  }

 private:
  void work() {
    for (size_t i; !stop_ && (i = next_++) < ranges_.size();) {
      SpooledRange range;
      try {
        range.spool = std::make_unique<ObjectSpool>(spool_dir_ / (spool_stem_ + std::to_string(i) + ".spool"));
        list_(i, [&](const ListedObject& object) {
          if (stop_) return false;
          range.spool->append(object);
          return true;
        });
        range.spool->finish();
      } catch (...) {
        // An exception leaving a thread would end the process, so it is kept for take() to rethrow
        // in the calling thread.
        range.failure = std::current_exception();
        stop_ = true;
      }
      // Set on failure and on an early stop as well, since take() waits for this flag alone.
      range.done = true;
      std::lock_guard lock(mutex_);
      ranges_[i] = std::move(range);
      changed_.notify_all();
    }
  }

  const RangeListing& list_;
  fs::path spool_dir_;
  std::string spool_stem_;
  std::vector<SpooledRange> ranges_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

}  // namespace

void list_spooled_in_order(size_t count, const RangeListing& list, int threads, const fs::path& spool_dir,
                           const std::string& spool_stem, const ListedSink& sink) {
  RangeWorkers workers(count, list, spool_dir, spool_stem);
  // With no thread at all the first take() would never return.
  workers.start(std::max(1, threads));
  for (size_t i = 0; i < count; ++i)
    if (!workers.take(i)->replay(sink)) return;
}

void list_ranges_in_order(SourceBackend& source, const std::vector<KeyRange>& ranges, int threads,
                          const fs::path& spool_dir, const ObjectSink& sink) {
  const RangeListing list = [&](size_t i, const ListedSink& spool) {
    // A plan weighs keys by size alone: the spool keeps no more.
    list_range_objects(source, ranges[i], [&](const ListedObject& object) {
      // Carries `size_listed` along so that an unlisted size reaches the final sink as absent and
      // not as a number.
      return spool(ListedObject{object.key, object.size, {}, {}, 0, object.size_listed});
    });
  };
  list_spooled_in_order(ranges.size(), list, threads, spool_dir, ".range-", [&](const ListedObject& object) {
    sink(object.key, object.size_listed ? std::optional<int64_t>(object.size) : std::nullopt);
    return true;
  });
}
