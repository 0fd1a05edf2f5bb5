/*
 * Fixes the text form of values and argument lists, which follows Python's repr in quoting,
 * escapes, number forms and nesting.
 */
#include "common/value.h"

#include <gtest/gtest.h>

namespace {

struct ReprCase {
  ArgList args;
  std::string expected;
};

TEST(ArgListText, MatchesTheFixedTextForm) {
  // Single quotes are used unless the text holds a single quote and no double one; with both, the
  // single quote is escaped. One argument alone keeps a trailing comma. The control-character row
  // passes length 3, as its first byte is zero and would end a C string.
  const std::vector<ReprCase> cases = {
      {{}, "()"},
      {{"msg"}, "('msg',)"},
      {{2, "No such file or directory"}, "(2, 'No such file or directory')"},
      {{"it's"}, "(\"it's\",)"},
      {{"say \"hi\""}, "('say \"hi\"',)"},
      {{"both ' and \""}, "('both \\' and \"',)"},
      {{"back\\slash"}, "('back\\\\slash',)"},
      {{"tab\tnl\ncr\r"}, "('tab\\tnl\\ncr\\r',)"},
      {{std::string("\x00\x1f\x7f", 3)}, "('\\x00\\x1f\\x7f',)"},
      {{"ключ/日本"}, "('ключ/日本',)"},
      {{"\xc2\x85\xc2\xa0\xc2\xad"}, "('\\x85\\xa0\\xad',)"},
      {{"\xe2\x80\xa8"}, "('\\u2028',)"},
      {{Value(), true, false, 1.5, 1e16, 1e-5, 0.0001, -3}, "(None, True, False, 1.5, 1e+16, 1e-05, 0.0001, -3)"},
      {{Value(Value::List{{1, "a"}}), Value(Value::Dict{{{"Code", "NoSuchKey"}, {"n", 404}}})},
       "([1, 'a'], {'Code': 'NoSuchKey', 'n': 404})"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_list_text(c.args), c.expected);
}

TEST(ArgListText, InvalidUtf8BytesAreEscapedNotDropped) {
  EXPECT_EQ(arg_list_text({std::string("a\xff" "b")}), "('a\\xffb',)");
  // E2 82 starts a three-byte sequence that never ends, so both bytes are escaped one by one.
  EXPECT_EQ(arg_list_text({std::string("\xe2\x82")}), "('\\xe2\\x82',)");
}

TEST(ShortestDoubleText, KeepsEveryDigitThatMatters) {
  EXPECT_EQ(shortest_double_text(0.0), "0.0");
  EXPECT_EQ(shortest_double_text(1536.0), "1536.0");
  EXPECT_EQ(shortest_double_text(7.000000000000001), "7.000000000000001");
  // The sum is not the double nearest 0.3, so 17 digits are needed to read the same value back.
  EXPECT_EQ(shortest_double_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(shortest_double_text(1e15), "1000000000000000.0");
  EXPECT_EQ(shortest_double_text(-2.5e-7), "-2.5e-07");
}

TEST(ValueStr, TextsPlainEverythingElseInTextForm) {
  EXPECT_EQ(Value("plain").str(), "plain");
  EXPECT_EQ(Value::tuple({"x"}).str(), "('x',)");
  EXPECT_EQ(Value(3).str(), "3");
}

}  // namespace
