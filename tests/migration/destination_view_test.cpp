// The marker that starts a destination listing just before a batch's first key.
#include "migration/destination_view.h"

#include <gtest/gtest.h>

namespace {

TEST(DestinationView, MarkerBeforeDropsTheLastCharacterWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "ab"}, {"a", ""}, {"", ""}, {"dir/\xc3\xa9", "dir/"}, {"\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac"},
      {"k/10", "k/1"}};
  for (const auto& [key, marker] : cases) {
    EXPECT_EQ(DestinationView::marker_before(key), marker) << key;
    EXPECT_LT(DestinationView::marker_before(key), key.empty() ? std::string("\x01") : key);
  }
}

}  // namespace
