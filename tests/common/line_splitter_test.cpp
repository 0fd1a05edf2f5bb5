#include "common/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The lines of `text` fed in two pieces cut at `cut`, the unended rest last.
Lines split_at(const std::string& text, size_t cut) {
  LineSplitter splitter;
  Lines lines;
  const auto keep = [&](const std::string& line) {
    lines.push_back(line);
    return true;
  };
  splitter.feed(std::string_view(text).substr(0, cut), keep);
  splitter.feed(std::string_view(text).substr(cut), keep);
  if (!splitter.unended().empty()) lines.push_back(splitter.unended());
  return lines;
}

// Every line end, with the text cut at every place: a "\r\n" split between
// two pieces still ends one line.
TEST(LineSplitter, EveryLineEndAtEveryCut) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"abc", {"abc"}},
      {"a\nbc\n", {"a", "bc"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\r", {"a", ""}},
      {"\r\n\n x \r", {"", "", " x "}},
      {std::string("k\0y\r\n", 5), {std::string("k\0y", 3)}},
  };
  for (const auto& c : cases)
    for (size_t cut = 0; cut <= c.text.size(); ++cut)
      EXPECT_EQ(split_at(c.text, cut), c.lines) << testing::PrintToString(c.text) << " cut at " << cut;
}

TEST(LineSplitter, PieceByPieceAndStopping) {
  LineSplitter splitter;
  Lines lines;
  const auto two = [&](const std::string& line) {
    lines.push_back(line);
    return lines.size() < 2;
  };
  // One byte at a time, an empty piece between the "\r" and its "\n".
  for (const char c : std::string("ab\r")) EXPECT_TRUE(splitter.feed(std::string_view(&c, 1), two));
  EXPECT_TRUE(splitter.feed("", two));
  EXPECT_FALSE(splitter.feed("\ncd\ne\nf", two));
  EXPECT_EQ(lines, (Lines{"ab", "cd"}));
}

}  // namespace
