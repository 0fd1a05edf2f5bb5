#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads until `size` bytes have come or the stream ends, going on after
// short reads and interrupted calls. Returns the bytes read (fewer than
// `size` only at the end of the stream), or -1 with errno set when a read
// fails.
ssize_t read_fully(int fd, char* data, size_t size);
