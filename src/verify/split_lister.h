#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "verify/key_span.h"

// One side of a verification listed in pieces side by side: a span is cut at
// `bounds` (keys in ascending order; those outside the span are passed
// over), the pieces are listed by `whole` on `threads` threads, each into a
// spool file in `spool_dir` (named `spool_stem` and its number) until its
// turn, and handed on in key order as one listing of the span gives them.
// Both sides of a verification take the same bounds, so their pieces meet
// at the same keys.
class SplitLister : public RangeLister {
 public:
  SplitLister(std::shared_ptr<RangeLister> whole, std::vector<std::string> bounds, int threads,
              std::filesystem::path spool_dir, std::string spool_stem);

  void list(const KeySpan& range, const ListedSink& sink) override;

  // The pieces of `range` cut at `bounds`: consecutive spans that together
  // hold every key of `range` once.
  static std::vector<KeySpan> pieces(const KeySpan& range, const std::vector<std::string>& bounds);

 private:
  std::shared_ptr<RangeLister> whole_;
  std::vector<std::string> bounds_;
  int threads_;
  std::filesystem::path spool_dir_;
  std::string spool_stem_;
};
