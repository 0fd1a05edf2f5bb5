#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "verify/key_span.h"

// One side's listing of one range, run on a thread of its own so that both
// sides page at the same time, and read back one object at a time. At most
// a few pages wait between the listing and its reader, whatever the count.
class ListingStream {
 public:
  ListingStream(std::shared_ptr<RangeLister> lister, KeySpan range);
  ~ListingStream();
  ListingStream(const ListingStream&) = delete;
  ListingStream& operator=(const ListingStream&) = delete;

  // The next object in key order; nullopt at the end. Rethrows the
  // listing's failure once the objects listed before it are read.
  std::optional<ListedObject> next();
  // Objects listed so far (read or waiting).
  uint64_t listed() const { return listed_; }

 private:
  using Batch = std::vector<ListedObject>;
  static constexpr size_t BATCH = 1000;
  static constexpr size_t WAITING_BATCHES = 4;

  void run(const KeySpan& range);
  bool push(Batch batch);

  std::shared_ptr<RangeLister> lister_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> waiting_;
  bool done_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::atomic<uint64_t> listed_{0};
  Batch current_;
  size_t position_ = 0;
  std::thread thread_;
};
