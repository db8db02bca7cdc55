/*
 * Checks JoinHorizontal and JoinVertical, which put text blocks side by side or one above another.
 * Shorter or narrower blocks are filled with blanks according to a Position. Widths are display
 * columns, so escapes count as zero and CJK characters as two.
 */
#include "style/join.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvale::style {
namespace {

// Two blocks joined at a position, and the joined text.
struct Case {
  const char* name;
  Position pos;
  std::string a, b;
  std::string want;
};

// Under Center an odd number of spare lines puts the extra one below. Each block is filled to its
// own widest line before joining.
TEST(Join, HorizontalAlignsShorterBlocks) {
  const Case cases[] = {
      {"top", Top, "a\nb\nc", "xx", "axx\nb  \nc  "},
      {"bottom", Bottom, "a\nb\nc", "xx", "a  \nb  \ncxx"},
      {"center", Center, "a\nb\nc", "xx", "a  \nbxx\nc  "},
      {"center, odd spare line below", Center, "a\nb\nc\nd", "xx", "a  \nbxx\nc  \nd  "},
      {"each block filled to its width", Top, "a\nbbb", "x", "a  x\nbbb "},
      {"wide characters", Top, "日本\nx", "|", "日本|\nx    "},
      {"escapes take no room", Top, "\x1b[31mab\x1b[0m\nc", "z", "\x1b[31mab\x1b[0mz\nc  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinHorizontal(c.pos, c.a, c.b), c.want);
  }
  EXPECT_EQ(JoinHorizontal(Top, "ab", "    ", "cd"), "ab    cd");
}

// Under Center an odd spare column goes on the right. An empty block becomes one blank line as
// wide as the widest block.
TEST(Join, VerticalAlignsNarrowerLines) {
  const Case cases[] = {
      {"left", Left, "a", "bcd", "a  \nbcd"},
      {"right", Right, "a", "bcd", "  a\nbcd"},
      {"center, even spare", Center, "ab", "bcde", " ab \nbcde"},
      {"center, odd spare column right", Center, "a", "bcde", " a  \nbcde"},
      {"measured without escapes", Right, "\x1b[1mab\x1b[0m", "cde", " \x1b[1mab\x1b[0m\ncde"},
      {"wide characters", Center, "日本", "abcdef", " 日本 \nabcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinVertical(c.pos, c.a, c.b), c.want);
  }
  // An empty block is an empty line.
  EXPECT_EQ(JoinVertical(Left, "ab", "", "c"), "ab\n  \nc ");
}

// Vectors of strings or string_views join the same way as the variadic calls, and an empty vector
// gives an empty string.
TEST(Join, RuntimeLists) {
  const std::vector<std::string> blocks = {"a", "bb"};
  EXPECT_EQ(JoinVertical(Right, blocks), " a\nbb");
  EXPECT_EQ(JoinHorizontal(Top, blocks), "abb");
  const std::vector<std::string_view> views = {"x\ny", "z"};
  EXPECT_EQ(JoinHorizontal(Bottom, views), "x \nyz");
  EXPECT_EQ(JoinVertical(Left, std::vector<std::string>{}), "");
}

}  // namespace
}  // namespace corvale::style
