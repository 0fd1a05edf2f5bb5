#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// Decides whether an object's tags must be read, given the tag count that
// the answer bearing its head brought (S3's x-amz-tagging-count).
//
// A count above zero needs the tags themselves; a count of zero proves there
// are none. A missing count proves nothing by itself: S3 leaves it out for
// untagged objects, but several S3-compatible servers never send it, some
// send it on GET and not on HEAD, and none sends it to a caller that may not
// read tags. So a missing count stands for "no tags" only on the kind of
// answer (HEAD or GET) on which this server has proven that it sends the
// count: a tagged object was answered with its count. One such object in
// SAMPLE_EVERY is still read to keep checking; tags found where no count was
// sent withdraw the trust in that kind of answer for good.
class TagCountTrust {
 public:
  static constexpr uint64_t SAMPLE_EVERY = 64;
  enum class Answer { Head, Get };

  bool must_read(std::optional<int64_t> count, Answer answer);
  // The outcome of a tag read made for an object whose `answer` had `count`.
  void learn(std::optional<int64_t> count, Answer answer, bool read_ok, bool found_tags);
  bool trusted(Answer answer) const { return state(answer) == State::Trusted; }

 private:
  enum class State { Unknown, Trusted, Withdrawn };
  std::atomic<State>& state(Answer answer) { return states_[static_cast<size_t>(answer)]; }
  const std::atomic<State>& state(Answer answer) const { return states_[static_cast<size_t>(answer)]; }

  std::array<std::atomic<State>, 2> states_{State::Unknown, State::Unknown};
  std::atomic<uint64_t> missing_counts_{0};
};

// The trust in the tag counts of one source (its endpoint and bucket),
// shared by every agent of this process for the process's life: what a
// server has proven holds for the run, whichever backends a task names.
TagCountTrust& tag_count_trust_of(const std::string& source);
