/*
 * Checks the ownership rules of UniqueFd on real descriptors: closing at scope end, release, move,
 * reset and close, with fcntl telling whether a number is still open.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int fresh_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  int raw = -1;
  {
    const UniqueFd fd(fresh_descriptor());
    raw = fd.get();
    ASSERT_TRUE(fd);
    EXPECT_TRUE(is_open(raw));
  }
  // Checked before the next open: the kernel hands out the lowest free number, so kept may well
  // get this one again.
  EXPECT_FALSE(is_open(raw));

  UniqueFd kept(fresh_descriptor());
  raw = kept.release();
  EXPECT_FALSE(kept);
  kept.reset();  // owns nothing: closes nothing
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(UniqueFd, MovingHandsTheDescriptorOver) {
  UniqueFd first(fresh_descriptor());
  const int raw = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), raw);

  UniqueFd third(fresh_descriptor());
  const int replaced = third.get();
  third = std::move(second);
  EXPECT_FALSE(is_open(replaced));
  EXPECT_EQ(third.get(), raw);
  EXPECT_TRUE(is_open(raw));
  // Closing the held descriptor before taking over the source's would, on a self-move, close the
  // only one and leave nothing to keep.
  third = std::move(third);
  EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFd, ResetKeepsTheErrnoBeingReported) {
  UniqueFd fd(fresh_descriptor());
  const int raw = fd.get();
  errno = ENOSPC;
  fd.reset();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, CloseSaysHowItWent) {
  UniqueFd fd(fresh_descriptor());
  const int raw = fd.get();
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(fd.close(), 0);  // nothing left to close

  // A descriptor closed behind the owner's back fails to close again.
  UniqueFd stale(fresh_descriptor());
  ::close(stale.get());
  // The number is free at this point, so the system close fails with EBADF, and close() passes
  // that on.
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
