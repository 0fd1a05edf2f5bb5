#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>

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
