#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "migration/breakpoint.h"

// How far down its key-list files a Files-mode run is done. Batches finish
// in any order; the recorded position moves past a batch only when it and
// every batch handed out before it have finished with all their keys tried
// and their records on disk, so a resumed run never starts past a key whose
// outcome could be lost.
class FilesProgress {
 public:
  explicit FilesProgress(pid_t scheduler_pid) : scheduler_pid_(scheduler_pid) {}

  // Task `task_id` (ids rise in the order of the files) ends at `end`.
  void handed_out(uint64_t task_id, breakpoint::FilesPosition end);
  // Task `task_id` finished and is durably recorded; writes the new position
  // when it moved.
  void done(uint64_t task_id);

 private:
  struct Batch {
    breakpoint::FilesPosition end;
    bool done = false;
  };
  pid_t scheduler_pid_;
  std::mutex mutex_;
  std::map<uint64_t, Batch> outstanding_;  // by task id
};

// A digest of a sequence of keys: 64-bit FNV-1a over each key and its
// length.
class KeyListDigest {
 public:
  void add(const std::string& key);
  std::string text() const;

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Where a Files-mode run is in its key-list files as it reads them in
// order: the file, how many keys of it, the last of them, and a digest of
// every key read from the top of the first file. A resumed run passes over
// the keys above a recorded position only when the files still walk to the
// same position, so an edit above it (a key replaced, moved, put in or taken
// out, in that file or any before it) is noticed even when the key at the
// position stays the same.
class KeyListWalk {
 public:
  // Starts the next file.
  void enter(const std::string& file);
  void add(const std::string& key);
  breakpoint::FilesPosition position() const;
  uint64_t keys_in_file() const { return keys_in_file_; }

 private:
  std::string file_;
  uint64_t keys_in_file_ = 0;
  std::string last_key_;
  KeyListDigest digest_;
};

// Walks `files` (a run's key-list files in its order) up to `recorded` and
// returns the walk there when it reaches the same position: as many keys of
// that file, the last of them the recorded key, the same digest. nullopt when
// it does not, or a file cannot be read; a file that does not exist holds no
// keys, as for the run. A position without a digest cannot be trusted.
std::optional<KeyListWalk> walk_to_recorded_position(const std::vector<std::string>& files,
                                                     const breakpoint::FilesPosition& recorded);
