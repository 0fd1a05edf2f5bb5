#include "backend/rest_common/source_quirks.h"

#include "common/failures.h"

namespace rest_common {

namespace {

[[noreturn]] void fail_listing(const SourceQuirks& quirks) {
  Failure failure(quirks.marker_failure);
  failure.service = quirks.failure_service;
  throw failure;
}

}  // namespace

void check_marker_asked(const std::optional<std::string>& key_marker, const SourceQuirks& quirks) {
  if (quirks.marker_rule == SourceQuirks::MarkerRule::kMarkerRequired && !key_marker) fail_listing(quirks);
}

void continue_truncated(ListingPage& page, const SourceQuirks& quirks) {
  if (quirks.marker_rule != SourceQuirks::MarkerRule::kAfterLastKey) return;
  if (!page.is_truncated || page.next_key_marker) return;
  // Without a key either nothing tells where to go on, and guessing would
  // skip or repeat keys.
  if (page.keys.empty()) fail_listing(quirks);
  page.next_key_marker = page.keys.back();
}

}  // namespace rest_common
