#include "migration/listing_guard.h"

std::optional<std::string> ListingGuard::stop_cause(const ListingPage& page, const std::optional<std::string>& sent) {
  if (!page.is_truncated) return std::nullopt;
  const auto& next = page.next_key_marker;
  if (!next || next->empty()) return "the source answered a truncated page that names no marker to go on from";
  // A marker that does not move past the last one would list the same keys
  // again (or the bucket from its start) without end.
  if (sent && !(*next > *sent)) return "the source answered a marker that does not move past the marker sent";
  if (next->size() > LONGEST_KEY_BYTES)
    return "the source answered a marker of " + std::to_string(next->size()) + " bytes, longer than any key";
  empty_pages_ = page.keys.empty() ? empty_pages_ + 1 : 0;
  if (empty_pages_ >= EMPTY_PAGES_IN_A_ROW)
    return "the source answered " + std::to_string(empty_pages_) + " truncated pages in a row without a key";
  return std::nullopt;
}
