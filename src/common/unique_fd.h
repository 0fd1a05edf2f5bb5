#pragma once

#include <unistd.h>

#include <cerrno>

// Sole owner of a file descriptor: closes it when the owner goes away, so a
// descriptor is released on every path out of a function, exceptions
// included. -1 means no descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor over to the caller, who closes it from then on.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held, if any, and takes `fd` instead. errno is
  // left as it was, so a failure being reported keeps its own reason.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Closes now and says how it went: 0, or -1 with errno set. For files
  // whose data must have reached the disk, where a failed close means a
  // failed write.
  int close() noexcept { return fd_ < 0 ? 0 : ::close(release()); }

 private:
  int fd_ = -1;
};
