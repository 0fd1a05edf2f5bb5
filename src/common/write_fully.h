#pragma once

#include <string_view>

// Writes every byte of `data` to `fd`, going on after short writes and
// interrupted calls; false with errno set when a write fails.
bool write_fully(int fd, std::string_view data);

// The same on a socket, sent with MSG_NOSIGNAL: a peer that has gone away
// shows up as EPIPE, never as a SIGPIPE that ends this process.
bool send_fully(int fd, std::string_view data);
