/*
 * Both writers share one loop, put_fully, which drops the bytes each call took and offers the
 * rest; they differ only in the system call they hand it.
 */
#include "common/write_fully.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Calls `put(bytes, size)` until every byte has gone.
template <class Put>
bool put_fully(std::string_view data, Put put) {
  // Empty data makes no call and counts as success.
  while (!data.empty()) {
    const ssize_t n = put(data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool write_fully(int fd, std::string_view data) {
  return put_fully(data, [fd](const char* bytes, size_t size) { return ::write(fd, bytes, size); });
}

bool send_fully(int fd, std::string_view data) {
  return put_fully(data, [fd](const char* bytes, size_t size) { return ::send(fd, bytes, size, MSG_NOSIGNAL); });
}
