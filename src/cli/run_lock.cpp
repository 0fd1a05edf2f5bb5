/*
 * Claims the working folder through a non-blocking exclusive flock on a file that also holds the
 * owner's process id. A later start reads that id to name the holder, and running_run_folder uses
 * it to pick the right process without taking the lock.
 */
#include "cli/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "cli/process_sweep.h"

namespace {

std::optional<pid_t> read_pid(int fd) {
  char buf[32] = {0};
  // One byte stays zero, so strtol always meets an end.
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (end == buf || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

RunLock::RunLock() {
  // O_EXCL fails on an existing file, so created_ tells release() whether the file is this start's
  // to remove.
  fd_.reset(::open(RUN_LOCK_FILE, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  created_ = bool(fd_);
  if (!fd_ && errno == EEXIST) fd_.reset(::open(RUN_LOCK_FILE, O_RDWR | O_CLOEXEC));
  if (!fd_) {
    error_ = std::strerror(errno);
    return;
  }
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      state_ = State::kTakenByOtherRun;
      holder_ = read_pid(fd_.get());
    } else {
      // state_ keeps its initial kFolderNotWritable here.
      error_ = std::strerror(errno);
    }
    fd_.reset();
    return;
  }
  state_ = State::kHeld;
  // The process id only names this run to a second start; the lock is what
  // counts, so a failure to write it changes nothing.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) != 0 || ::pwrite(fd_.get(), pid.data(), pid.size(), 0) < 0) return;
}

void RunLock::release() {
  if (!fd_) return;
  if (created_) ::unlink(RUN_LOCK_FILE);
  fd_.reset();
}

std::optional<std::filesystem::path> running_run_folder() {
  for (const auto& process : list_processes()) {
    if (process.name != "vantu") continue;
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/" + std::to_string(process.pid) + "/cwd", ec);
    if (ec) continue;
    const UniqueFd lock(::open((folder / RUN_LOCK_FILE).c_str(), O_RDONLY | O_CLOEXEC));
    // Another "vantu" process, such as a query run in the same folder, fails this comparison.
    if (lock && read_pid(lock.get()) == static_cast<pid_t>(process.pid)) return folder;
  }
  return std::nullopt;
}
