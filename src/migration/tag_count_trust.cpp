#include "migration/tag_count_trust.h"

bool TagCountTrust::must_read(std::optional<int64_t> count) {
  if (count) return *count > 0;
  if (state_ != State::Trusted) return true;
  return ++missing_counts_ % SAMPLE_EVERY == 0;
}

void TagCountTrust::learn(std::optional<int64_t> count, bool read_ok, bool found_tags) {
  if (count) return;
  if (!read_ok || found_tags) {
    state_ = State::Withdrawn;
    return;
  }
  State unknown = State::Unknown;
  state_.compare_exchange_strong(unknown, State::Trusted);
}
