/*
 * Keeps one trust state per source and kind of answer: must_read consults it before a tag read,
 * and learn updates it from the outcome.
 */
#include "migration/tag_count_trust.h"

#include <map>
#include <memory>
#include <mutex>

bool TagCountTrust::must_read(std::optional<int64_t> count, Answer answer) {
  if (count) return *count > 0;
  if (state(answer) != State::Trusted) return true;
  // The counter is shared by both kinds of answer; the 64th, 128th and so on missing count is
  // read.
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
    // Moves only from Unknown, so a withdrawal made by another thread is never overwritten.
    state(answer).compare_exchange_strong(unknown, State::Trusted);
  }
}

TagCountTrust& tag_count_trust_of(const std::string& source) {
  static std::mutex mutex;
  // Never destroyed: worker threads may still ask while the process exits.
  static auto* trusts = new std::map<std::string, std::unique_ptr<TagCountTrust>>;
  std::lock_guard lock(mutex);
  auto& trust = (*trusts)[source];
  if (!trust) trust = std::make_unique<TagCountTrust>();
  return *trust;
}
