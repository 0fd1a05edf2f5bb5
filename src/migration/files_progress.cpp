#include "migration/files_progress.h"

#include <cstdio>
#include <fstream>

#include "common/failures.h"
#include "common/log.h"
#include "migration/failure_records.h"

void FilesProgress::handed_out(uint64_t task_id, breakpoint::FilesPosition end) {
  std::lock_guard lock(mutex_);
  outstanding_[task_id] = Batch{std::move(end)};
}

void FilesProgress::done(uint64_t task_id) {
  std::lock_guard lock(mutex_);
  const auto it = outstanding_.find(task_id);
  if (it == outstanding_.end()) return;
  it->second.done = true;
  std::optional<breakpoint::FilesPosition> reached;
  while (!outstanding_.empty() && outstanding_.begin()->second.done) {
    reached = std::move(outstanding_.begin()->second.end);
    outstanding_.erase(outstanding_.begin());
  }
  if (!reached) return;
  try {
    breakpoint::write_files_position(scheduler_pid_, *reached);
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to record breakpoint information, error msg: " + failure_args(e).repr());
  }
}

void KeyListDigest::add(const std::string& key) {
  constexpr uint64_t PRIME = 0x100000001b3ULL;
  const auto mix = [&](unsigned char byte) { state_ = (state_ ^ byte) * PRIME; };
  for (const char c : key) mix(static_cast<unsigned char>(c));
  for (uint64_t length = key.size(), i = 0; i < sizeof length; ++i) mix(static_cast<unsigned char>(length >> (8 * i)));
}

std::string KeyListDigest::text() const {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(state_));
  return hex;
}

bool key_list_reads_as_recorded(const breakpoint::FilesPosition& position) {
  if (position.keys_digest.empty()) return false;
  std::ifstream in(position.file, std::ios::binary);
  KeyListDigest digest;
  uint64_t seen = 0;
  std::string key_there;
  std::string digest_there;
  records::for_each_line(in, [&](const std::string& key) {
    if (key.empty() || seen == position.keys) return;
    digest.add(key);
    if (++seen == position.keys) {
      key_there = key;
      digest_there = digest.text();
    }
  });
  return seen == position.keys && key_there == position.last_key && digest_there == position.keys_digest;
}
