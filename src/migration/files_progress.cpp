#include "migration/files_progress.h"

#include "common/failures.h"
#include "common/log.h"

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
