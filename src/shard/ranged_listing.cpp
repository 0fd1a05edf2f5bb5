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

struct RangeListing {
  std::unique_ptr<ListingSpool> spool;
  bool done = false;
  std::exception_ptr failure;
};

class RangeWorkers {
 public:
  RangeWorkers(SourceBackend& source, const std::vector<KeyRange>& ranges, const fs::path& spool_dir)
      : source_(source), ranges_(ranges), spool_dir_(spool_dir), listings_(ranges.size()) {}

  ~RangeWorkers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  void start(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  // Waits for range `i` and hands it over; rethrows its failure.
  std::unique_ptr<ListingSpool> take(size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return listings_[i].done; });
    if (listings_[i].failure) std::rethrow_exception(listings_[i].failure);
    return std::move(listings_[i].spool);
  }

 private:
  void work() {
    for (size_t i; !stop_ && (i = next_++) < ranges_.size();) {
      RangeListing listing;
      try {
        listing.spool = std::make_unique<ListingSpool>(spool_dir_ / (".range-" + std::to_string(i) + ".spool"));
        list_key_range(source_, ranges_[i], [&](const std::string& key, std::optional<int64_t> size) {
          if (stop_) throw ListingFailed("the listing stopped");
          listing.spool->append(key, size);
        });
        listing.spool->finish();
      } catch (...) {
        listing.failure = std::current_exception();
        stop_ = true;
      }
      listing.done = true;
      std::lock_guard lock(mutex_);
      listings_[i] = std::move(listing);
      changed_.notify_all();
    }
  }

  SourceBackend& source_;
  const std::vector<KeyRange>& ranges_;
  fs::path spool_dir_;
  std::vector<RangeListing> listings_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

}  // namespace

void list_ranges_in_order(SourceBackend& source, const std::vector<KeyRange>& ranges, int threads,
                          const fs::path& spool_dir, const ObjectSink& sink) {
  RangeWorkers workers(source, ranges, spool_dir);
  workers.start(std::max(1, threads));
  for (size_t i = 0; i < ranges.size(); ++i) workers.take(i)->replay(sink);
}
