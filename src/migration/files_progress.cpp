/*
 * Keeps the resume position of a run over key-list files and checks a recorded one against the
 * files. Finished batches move the position under one mutex, and it is written out from there. On
 * a later run the files are walked again from the top, feeding each key to a running digest, until
 * the recorded place is reached or ruled out.
 */
#include "migration/files_progress.h"

#include <cstdio>
#include <filesystem>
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
  // Only the finished run at the front is dropped: with 1, 2 and 3 outstanding, finishing 2 writes
  // nothing, then finishing 1 drops both and writes the end of 2.
  while (!outstanding_.empty() && outstanding_.begin()->second.done) {
    reached = std::move(outstanding_.begin()->second.end);
    outstanding_.erase(outstanding_.begin());
  }
  if (!reached) return;
  try {
    // Written while the mutex is held, so an older position cannot overwrite a newer one.
    breakpoint::write_files_position(scheduler_pid_, *reached);
  } catch (const std::exception& e) {
    LOG_ERROR("Failed to record breakpoint information, error msg: " + failure_args(e).repr());
  }
}

void KeyListDigest::add(const std::string& key) {
  constexpr uint64_t PRIME = 0x100000001b3ULL;
  const auto mix = [&](unsigned char byte) { state_ = (state_ ^ byte) * PRIME; };
  for (const char c : key) mix(static_cast<unsigned char>(c));
  // The length separates keys: "ab", "c" and "a", "bc" would otherwise mix the same bytes.
  for (uint64_t length = key.size(), i = 0; i < sizeof length; ++i) mix(static_cast<unsigned char>(length >> (8 * i)));
}

std::string KeyListDigest::text() const {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(state_));
  return hex;
}

void KeyListWalk::enter(const std::string& file) {
  file_ = file;
  // Count and last key restart with each file, while the digest carries on.
  keys_in_file_ = 0;
  last_key_.clear();
}

void KeyListWalk::add(const std::string& key) {
  ++keys_in_file_;
  last_key_ = key;
  digest_.add(key);
}

breakpoint::FilesPosition KeyListWalk::position() const {
  return {file_, keys_in_file_, last_key_, digest_.text()};
}

std::optional<KeyListWalk> walk_to_recorded_position(const std::vector<std::string>& files,
                                                     const breakpoint::FilesPosition& recorded) {
  if (recorded.keys_digest.empty() || recorded.keys == 0) return std::nullopt;
  KeyListWalk walk;
  for (const auto& file : files) {
    walk.enter(file);
    std::error_code ec;
    if (std::filesystem::status(file, ec).type() == std::filesystem::file_type::not_found) continue;
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) return std::nullopt;
    const bool recorded_file = file == recorded.file;
    bool reached = false;
    records::for_each_line_while(in, [&](const std::string& key) {
      // Empty lines are not counted, so the count can be lower than the line number.
      if (key.empty()) return true;
      walk.add(key);
      reached = recorded_file && walk.keys_in_file() == recorded.keys;
      return !reached;
    });
    if (in.bad()) return std::nullopt;
    if (recorded_file) return reached && walk.position() == recorded ? std::optional(walk) : std::nullopt;
  }
  return std::nullopt;
}
