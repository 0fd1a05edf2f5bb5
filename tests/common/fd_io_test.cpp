/*
 * These tests cover reading and writing whole buffers over descriptors that may pass on only part
 * at a time. A thread works the far end of each pipe while the test body works the near one, and a
 * socket pair shows the result of a lost peer.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/read_fully.h"
#include "common/unique_fd.h"
#include "common/write_fully.h"

namespace {

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

TEST(ReadFully, GathersPiecesUntilFullOrTheEndOfTheStream) {
  Pipe pipe;
  std::thread writer([&] {
    for (const char* piece : {"ab", "cd", "efg"}) ASSERT_TRUE(write_fully(pipe.write_end.get(), piece));
    // Closing this end ends the stream. The second read asks for 16 bytes, gets 3 and would
    // otherwise wait.
    pipe.write_end.reset();
  });
  char buf[16] = {};
  EXPECT_EQ(read_fully(pipe.read_end.get(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(read_fully(pipe.read_end.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "efg");
  EXPECT_EQ(read_fully(pipe.read_end.get(), buf, sizeof buf), 0);
  writer.join();

  EXPECT_EQ(read_fully(-1, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(WriteFully, MoreThanAPipeHoldsGoesOutWhole) {
  Pipe pipe;
  const std::string data(1 << 20, 'x');  // far past the pipe's buffer: many short writes
  std::string got(data.size(), '\0');
  // The reader must run beside the writer, since a pipe that nobody empties would block a 1 MiB
  // write.
  std::thread reader([&] { EXPECT_EQ(read_fully(pipe.read_end.get(), got.data(), got.size()), ssize_t(data.size())); });
  EXPECT_TRUE(write_fully(pipe.write_end.get(), data));
  reader.join();
  EXPECT_EQ(got, data);
}

// Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
TEST(SendFully, APeerThatHungUpIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd ours(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(send_fully(ours.get(), "to nobody"));
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
