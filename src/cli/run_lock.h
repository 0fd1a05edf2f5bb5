#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/unique_fd.h"

inline constexpr const char* RUN_LOCK_FILE = "vantu.lock";

// The claim of one `start` on its working folder: an advisory lock on
// RUN_LOCK_FILE, held until the process ends (so a killed run never blocks
// the next one) and not passed on to the worker programs it starts.
class RunLock {
 public:
  enum class State { kHeld, kTakenByOtherRun, kFolderNotWritable };

  // Tries once, without waiting.
  RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  State state() const { return state_; }
  // kTakenByOtherRun: the process id that run wrote, when readable.
  std::optional<pid_t> holder() const { return holder_; }
  // kFolderNotWritable: the system's reason.
  const std::string& error() const { return error_; }

  // Gives the folder up again, for a start that ends before its run:
  // removes the lock file too when this start created it.
  void release();

 private:
  UniqueFd fd_;
  bool created_ = false;
  State state_ = State::kFolderNotWritable;
  std::optional<pid_t> holder_;
  std::string error_;
};

// The working folder of a running `start`, found through its lock: a
// process named "vantu" whose working folder holds a lock file naming it.
// nullopt when no such process is visible.
std::optional<std::filesystem::path> running_run_folder();
