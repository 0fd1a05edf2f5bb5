#include "cli/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

namespace {

std::optional<pid_t> read_pid(int fd) {
  char buf[32] = {0};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (end == buf || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

RunLock::RunLock() {
  fd_ = ::open(RUN_LOCK_FILE, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) fd_ = ::open(RUN_LOCK_FILE, O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      state_ = State::kTakenByOtherRun;
      holder_ = read_pid(fd_);
    } else {
      error_ = std::strerror(errno);
    }
    ::close(fd_);
    fd_ = -1;
    return;
  }
  state_ = State::kHeld;
  // The process id only names this run to a second start; the lock is what
  // counts, so a failure to write it changes nothing.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) return;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

void RunLock::release() {
  if (fd_ < 0) return;
  if (created_) ::unlink(RUN_LOCK_FILE);
  ::close(fd_);
  fd_ = -1;
}
