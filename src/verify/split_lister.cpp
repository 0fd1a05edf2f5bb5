/*
 * Cuts a key span at the given bounds and has the pieces listed in parallel, handing them to the
 * sink in key order; a span that no bound cuts goes straight to the underlying lister, with no
 * spool file.
 */
#include "verify/split_lister.h"

#include "shard/ranged_listing.h"

SplitLister::SplitLister(std::shared_ptr<RangeLister> whole, std::vector<std::string> bounds, int threads,
                         std::filesystem::path spool_dir, std::string spool_stem)
    : whole_(std::move(whole)),
      bounds_(std::move(bounds)),
      threads_(threads),
      spool_dir_(std::move(spool_dir)),
      spool_stem_(std::move(spool_stem)) {}

std::vector<KeySpan> SplitLister::pieces(const KeySpan& range, const std::vector<std::string>& bounds) {
  std::vector<KeySpan> out;
  std::optional<std::string> from = range.start_after;
  // Bounds a, f, m, t on the span after b up to m: a is passed over, f closes the first piece, and
  // m ends the loop, since the piece added last reaches it. The result is (b, f] and (f, m].
  for (const auto& bound : bounds) {
    if (from && bound <= *from) continue;
    if (range.last_key && bound >= *range.last_key) break;
    out.push_back({from, bound});
    from = bound;
  }
  out.push_back({from, range.last_key});
  return out;
}

void SplitLister::list(const KeySpan& range, const ListedSink& sink) {
  const auto spans = pieces(range, bounds_);
  if (spans.size() == 1) return whole_->list(range, sink);
  list_spooled_in_order(
      spans.size(), [&](size_t i, const ListedSink& spool) { whole_->list(spans[i], spool); }, threads_, spool_dir_,
      spool_stem_, sink);
}
