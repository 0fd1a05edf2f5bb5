#include "migration/tag_count_trust.h"

bool TagCountTrust::must_read(std::optional<int64_t> count, Answer answer) {
  if (count) return *count > 0;
  if (state(answer) != State::Trusted) return true;
  return ++missing_counts_ % SAMPLE_EVERY == 0;
}

void TagCountTrust::learn(std::optional<int64_t> count, Answer answer, bool read_ok, bool found_tags) {
  if (!read_ok) return;
  if (!count && found_tags) {
    state(answer) = State::Withdrawn;
    return;
  }
  if (count && *count > 0 && found_tags) {
    State unknown = State::Unknown;
    state(answer).compare_exchange_strong(unknown, State::Trusted);
  }
}
