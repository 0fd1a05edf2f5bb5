/*
 * Builds a picture of the destination for a run of keys by paging through a listing narrowed to
 * their common prefix. Entries and the coverage limit grow together, so an early stop still leaves
 * a usable lower part. Callers ask `covers` first, because a miss in `find` proves absence only
 * for a covered key.
 */
#include "migration/destination_view.h"

namespace {

constexpr int PAGE_KEYS = 1000;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest common prefix of `a` and `b` that ends on a character boundary.
std::string common_prefix(const std::string& a, const std::string& b) {
  // Backs off when the cut would split a character: C3 A9 against C3 A8 share one byte, yet give
  // an empty prefix.
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  while (n > 0 && n < a.size() && is_continuation_byte(a[n])) --n;
  return a.substr(0, n);
}

}  // namespace

std::string DestinationView::marker_before(const std::string& key) {
  // Continuation bytes go first, then the lead byte, so "ab1" gives "ab" and an empty key stays
  // empty.
  size_t end = key.size();
  while (end > 0 && is_continuation_byte(key[end - 1])) --end;
  return key.substr(0, end == 0 ? 0 : end - 1);
}

DestinationView DestinationView::list(DestinationBackend& dest, const std::string& first, const std::string& last,
                                      int max_pages) {
  DestinationView view;
  const std::string prefix = common_prefix(first, last);
  std::optional<std::string> marker = marker_before(first);
  for (int page = 0; page < max_pages; ++page) {
    const auto listed = dest.list_objects_for_eva(marker, PAGE_KEYS, prefix);
    // A failure on a later page keeps what earlier pages covered.
    if (!listed.ok()) return view;
    const ListingPage& p = listed.value();
    for (const auto& key : p.keys) {
      const auto size = p.sizes.find(key);
      const auto time = p.last_modified.find(key);
      if (size == p.sizes.end() || time == p.last_modified.end()) return view;
      view.entries_[key] = {size->second, time->second};
      view.covered_until_ = key;
    }
    const bool past_last = !p.keys.empty() && p.keys.back() >= last;
    if (!p.is_truncated || past_last) {
      view.covered_to_end_ = true;
      return view;
    }
    // Without keys there is no last key to continue from.
    if (p.keys.empty()) return view;
    // Services that send no NextMarker without a delimiter continue after the last key.
    marker = p.next_key_marker && !p.next_key_marker->empty() ? *p.next_key_marker : p.keys.back();
  }
  return view;
}

bool DestinationView::covers(const std::string& key) const {
  // No lower bound is checked, so `key` must not sort before the listed range.
  return covered_to_end_ || (covered_until_ && key <= *covered_until_);
}

std::optional<DestinationView::Entry> DestinationView::find(const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}
