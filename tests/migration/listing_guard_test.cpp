// A listing that does not move on stops the run instead of listing forever.
#include "migration/listing_guard.h"

#include <gtest/gtest.h>

namespace {

// Pages are truncated unless a case says otherwise, since the marker only matters while the
// listing has more to fetch.
ListingPage page(std::vector<std::string> keys, std::optional<std::string> next, bool truncated = true) {
  ListingPage p;
  p.keys = std::move(keys);
  p.next_key_marker = std::move(next);
  p.is_truncated = truncated;
  return p;
}

TEST(ListingGuard, StopsAtAMarkerThatCannotMoveTheListingOn) {
  // Markers are ordered as strings: "b" lies past "a", while "0" sorts before it. Both long
  // markers sort after "a", so only their length, 1024 against 1025 bytes, separates them.
  const struct {
    const char* name;
    ListingPage page;
    std::optional<std::string> sent;
    const char* cause;  // nullptr: the listing goes on
  } cases[] = {
      {"last page", page({"a"}, std::nullopt, false), "a", nullptr},
      {"moves on", page({"b"}, "b"), "a", nullptr},
      {"first page", page({"b"}, "b"), std::nullopt, nullptr},
      {"no marker", page({"b"}, std::nullopt), "a",
       "the source answered a truncated page that names no marker to go on from"},
      {"empty marker", page({"b"}, ""), "a", "the source answered a truncated page that names no marker to go on from"},
      {"same marker", page({}, "a"), "a", "the source answered a marker that does not move past the marker sent"},
      {"marker back", page({}, "0"), "a", "the source answered a marker that does not move past the marker sent"},
      {"longest key", page({}, std::string(1024, 'k')), "a", nullptr},
      {"longer than any key", page({}, std::string(1025, 'k')), "a",
       "the source answered a marker of 1025 bytes, longer than any key"},
  };
  for (const auto& c : cases) {
    // A fresh guard per case keeps the empty pages of one row from counting towards the bound in a
    // later one.
    ListingGuard guard;
    const auto cause = guard.stop_cause(c.page, c.sent);
    // A null pointer cannot be made into a string, so rows that go on are compared with nullopt.
    if (c.cause)
      EXPECT_EQ(cause, std::optional<std::string>(c.cause)) << c.name;
    else
      EXPECT_EQ(cause, std::nullopt) << c.name;
  }
}

TEST(ListingGuard, StopsAfterABoundOfEmptyTruncatedPagesInARow) {
  ListingGuard guard;
  std::string marker = "m";
  auto next_empty_page = [&] {
    const std::string sent = marker;
    marker += "m";
    // The "n" sorts after any run of "m", so the wrap from 1000 letters back to one is still a
    // step forward.
    if (marker.size() > 1000) marker = "n";  // keeps moving on, below the longest key
    return guard.stop_cause(page({}, marker), sent);
  };
  for (int i = 1; i < ListingGuard::EMPTY_PAGES_IN_A_ROW; ++i) ASSERT_EQ(next_empty_page(), std::nullopt) << i;
  // A page with a key starts the count again.
  EXPECT_EQ(guard.stop_cause(page({"k"}, "k"), std::nullopt), std::nullopt);
  for (int i = 1; i < ListingGuard::EMPTY_PAGES_IN_A_ROW; ++i) ASSERT_EQ(next_empty_page(), std::nullopt) << i;
  // The loop above leaves the count one short of the bound, so this single page reaches it.
  EXPECT_EQ(next_empty_page(), "the source answered 1000 truncated pages in a row without a key");
}

}  // namespace
