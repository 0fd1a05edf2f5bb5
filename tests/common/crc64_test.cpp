/*
 * Checks the checksum against known values and shows that feeding a text to it piece by piece
 * gives the same result.
 */
#include "common/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crc64, MatchesTheXzCheckValues) {
  EXPECT_EQ(crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc64(""), 0ULL);
  // From a bitwise reference implementation.
  EXPECT_EQ(crc64("a"), 0x330284772E652B05ULL);
}

TEST(Crc64, PiecesGiveTheChecksumOfTheWhole) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body.push_back(static_cast<char>(i * 131 + (i >> 7)));
  const uint64_t whole = crc64(body);
  // 99999 leaves one byte for a last piece, and substr shortens it.
  for (size_t piece : {1u, 7u, 64u, 4096u, 99999u}) {
    Crc64 crc;
    for (size_t at = 0; at < body.size(); at += piece) crc.update(std::string_view(body).substr(at, piece));
    EXPECT_EQ(crc.value(), whole) << "pieces of " << piece;
  }
}

}  // namespace
