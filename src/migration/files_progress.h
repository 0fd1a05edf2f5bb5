#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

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

// A digest of the keys a Files-mode run has read from one key-list file so
// far, recorded with its position: a resumed run passes over the keys above
// that position only when the file still gives the same digest there, so an
// edit above it (a key replaced, moved, put in or taken out) is noticed even
// when the key at the position stays the same.
class KeyListDigest {
 public:
  void add(const std::string& key);
  std::string text() const;

 private:
  // 64-bit FNV-1a over each key and its length.
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Whether `position`'s key-list file still holds, up to its recorded place,
// the keys the interrupted run read there: as many, the last of them the
// recorded key, and the same digest. A position without a digest cannot be
// trusted.
bool key_list_reads_as_recorded(const breakpoint::FilesPosition& position);
