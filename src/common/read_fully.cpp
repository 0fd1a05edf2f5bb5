/*
 * Fills a buffer by repeated read(2) calls, each starting where the last one stopped; size 0 makes
 * no call.
 */
#include "common/read_fully.h"

#include <unistd.h>

#include <cerrno>

ssize_t read_fully(int fd, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}
