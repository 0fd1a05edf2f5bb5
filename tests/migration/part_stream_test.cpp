/*
 * Checks that an object's bytes, fed in pieces of any size, reach a callback as numbered parts of
 * fixed size. The helper places a read with read_from, opens it with begin and then feeds it. The
 * stream keeps its position between reads, so a repeated read may overlap bytes already held, and
 * a false result from feed ends the read.
 */
#include "migration/part_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const std::string OBJECT = "abcdefghijkl";
const std::vector<std::string> PARTS = {"abcde", "fghij", "kl"};

// The callback captures this, so a Collected must stay where it was built: a copy's stream would
// still append to the first one's parts.
struct Collected {
  std::vector<std::pair<int, std::string>> parts;
  PartStream stream{static_cast<int64_t>(OBJECT.size()), 5, [this](int part_num, Bytes&& part) {
                      parts.emplace_back(part_num, part);
                      return true;
                    }};
  // One read from byte `from` that delivers `bytes` in pieces of `piece`.
  bool read(int64_t from, const std::string& bytes, size_t piece) {
    stream.read_from(from);
    stream.begin();
    for (size_t at = 0; at < bytes.size(); at += piece)
      if (!stream.feed(std::string_view(bytes).substr(at, piece))) return false;
    return true;
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].first, static_cast<int>(i) + 1);
      out.push_back(parts[i].second);
    }
    return out;
  }
};

TEST(PartStream, CutsTheBodyIntoWholePartsInOrderWhateverThePieces) {
  // A piece of 7 straddles a part boundary, and the piece of 12 has to yield all three parts in
  // one feed.
  for (const size_t piece : {1, 3, 5, 7, 12}) {
    Collected c;
    ASSERT_TRUE(c.read(0, OBJECT, piece)) << piece;
    EXPECT_TRUE(c.stream.complete());
    EXPECT_EQ(c.bodies(), PARTS) << piece;
  }
}

// A read sent again from its first byte skips what is held; a read sent from
// the first byte not held goes on from there. Either way each part comes once.
TEST(PartStream, AReadSentAgainHandsOnEachPartOnce) {
  for (const bool from_start : {true, false}) {
    Collected c;
    ASSERT_TRUE(c.read(0, OBJECT.substr(0, 7), 2));
    EXPECT_EQ(c.stream.next_byte(), 7);
    EXPECT_EQ(c.parts.size(), 1u);
    const int64_t from = from_start ? 0 : c.stream.next_byte();
    // From byte 0 the second piece, "efgh", mixes three bytes already held with a new one, so only
    // part of it may be skipped.
    ASSERT_TRUE(c.read(from, OBJECT.substr(static_cast<size_t>(from)), 4));
    EXPECT_TRUE(c.stream.complete());
    EXPECT_EQ(c.bodies(), PARTS) << from_start;
  }
}

TEST(PartStream, StopsWhenAPartIsRefusedOrTheBytesCannotBePlaced) {
  std::vector<int> offered;
  PartStream refusing(12, 5, [&](int part_num, Bytes&&) {
    offered.push_back(part_num);
    return false;
  });
  refusing.begin();
  // This one piece holds all three parts, yet after part 1 is refused no other is offered.
  EXPECT_FALSE(refusing.feed(OBJECT));
  EXPECT_EQ(offered, std::vector<int>{1});

  Collected gap;
  EXPECT_FALSE(gap.read(3, "defgh", 5)) << "a read that starts past the bytes held";
  Collected too_long;
  EXPECT_FALSE(too_long.read(0, OBJECT + "m", 13)) << "more bytes than the object has";
}

}  // namespace
