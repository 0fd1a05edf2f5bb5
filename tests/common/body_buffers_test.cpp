/*
 * Checks the process-wide pool of spare string buffers, judging it by the capacity of what take
 * returns. Each test drains the pool first, because a spare left by an earlier test would be
 * handed out and spoil the comparison.
 */
#include "common/body_buffers.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::string buffer_of(size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  // Old content, which take has to clear before the next user gets the buffer.
  buffer = "left over";
  return buffer;
}

// Drains the pool so that each test starts from no spares.
void drain() {
  // An empty pool yields a string with just its built-in capacity, which ends the loop.
  while (body_buffers::take(0).capacity() > std::string().capacity()) {
  }
}

TEST(BodyBuffers, ABufferHandedBackOnOneThreadServesTheNextDownloadOfAnother) {
  drain();
  std::thread([] { body_buffers::give_back(buffer_of(8 << 20)); }).join();
  std::string taken;
  std::thread([&] { taken = body_buffers::take(8 << 20); }).join();
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), size_t{8} << 20);
  EXPECT_EQ(body_buffers::take(1).capacity(), std::string().capacity()) << "the pool held one buffer";
}

TEST(BodyBuffers, TakesTheSmallestSpareThatFitsElseTheLargest) {
  drain();
  for (size_t mib : {1, 8, 16}) body_buffers::give_back(buffer_of(mib << 20));
  const size_t fits_first = body_buffers::take(5 << 20).capacity();
  EXPECT_GE(fits_first, size_t{8} << 20);
  EXPECT_LT(fits_first, size_t{16} << 20);
  EXPECT_GE(body_buffers::take(5 << 20).capacity(), size_t{16} << 20);
  // The 8 and 16 MiB spares went to the two requests for 5 MiB, so the 1 MiB one is left.
  const size_t none_fits = body_buffers::take(32 << 20).capacity();
  EXPECT_GE(none_fits, size_t{1} << 20);
  EXPECT_LT(none_fits, size_t{8} << 20);
  EXPECT_EQ(body_buffers::take(1).capacity(), std::string().capacity());
}

TEST(BodyBuffers, SmallBuffersAreNotKept) {
  drain();
  body_buffers::give_back(buffer_of(4096));
  EXPECT_EQ(body_buffers::take(1).capacity(), std::string().capacity());
}

}  // namespace
