#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

// Decides whether an object's tags must be read, given the tag count its
// head brought (S3's x-amz-tagging-count).
//
// A count above zero needs the tags themselves; a count of zero proves there
// are none. A missing count proves nothing by itself: S3 leaves it out for
// untagged objects and also for every object when the caller may not read
// tags. So a missing count is taken as "no tags" only once this process has
// read the tags of an object without a count and got an empty set (the
// server leaves the count out for untagged objects, and tags can be read).
// One such object in SAMPLE_EVERY is still read to keep checking; a read
// that fails, or finds tags where no count was sent, withdraws the trust
// for good. A run that cannot read tags therefore reads (and fails) them as
// before.
class TagCountTrust {
 public:
  static constexpr uint64_t SAMPLE_EVERY = 64;

  bool must_read(std::optional<int64_t> count);
  // The outcome of a tag read made for an object with `count`.
  void learn(std::optional<int64_t> count, bool read_ok, bool found_tags);
  bool trusted() const { return state_ == State::Trusted; }

 private:
  enum class State { Unknown, Trusted, Withdrawn };
  std::atomic<State> state_{State::Unknown};
  std::atomic<uint64_t> missing_counts_{0};
};
