/*
 * Checks display-width measuring: StringWidth for one line, Width and Height for a block, plus
 * StripAnsi and Truncate. All of them skip CSI, OSC and two-byte escape sequences.
 */
#include "style/width.h"

#include <gtest/gtest.h>

namespace corvale::style {
namespace {

TEST(Width, StringWidthCountsColumns) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  // Combining marks, joiners and variation selectors add no width, so a joined pair of emoji
  // counts 2 + 2. Control characters count 0, each invalid or truncated byte counts 1, and an
  // unterminated CSI hides the rest of the line.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc def", 7},
      {"CJK", "日本語", 6},
      {"hangul", "한국어", 6},
      {"fullwidth latin", "ＡＢ", 4},
      {"box drawing", "╭─╮│╰╯┌┐└┘", 10},
      {"bullets and markers", "●○▸✕•…▍", 7},
      {"arrows and em dash", "↑↓→←—", 5},
      {"emoji", "😀🎮", 4},
      {"combining acute", "e\u0301", 1},
      {"zero-width joiner sequence", "👩\u200d💻", 4},
      {"variation selector", "❤\uFE0F", 1},
      {"SGR colour", "\x1b[1;38;2;1;2;3mhi\x1b[0m", 2},
      {"SGR around CJK", "\x1b[31m日本\x1b[0m!", 5},
      {"OSC hyperlink", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"OSC ended by BEL", "\x1b]0;title\aab", 2},
      {"two-byte escape",
       "\x1b"
       "7ab",
       2},
      {"control character", "a\ab", 2},
      {"invalid byte",
       "a\xff"
       "b",
       3},
      {"truncated sequence", "\xe6\x97", 2},
      {"unterminated CSI", "ab\x1b[31", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringWidth(c.text), c.want);
  }
}

// Width is the widest line. Height counts lines, so a trailing line feed adds an empty last line
// and an empty string is one line.
TEST(Width, BlockWidthAndHeight) {
  EXPECT_EQ(Width("ab\n日本語\n"), 6);
  EXPECT_EQ(Height("ab\n日本語\n"), 3);
  EXPECT_EQ(Width(""), 0);
  EXPECT_EQ(Height(""), 1);
  EXPECT_EQ(Width("\x1b[31mabcd\x1b[0m\nxy"), 4);
  EXPECT_EQ(Height("a\nb"), 2);
}

TEST(Width, StripAnsiKeepsOnlyText) {
  EXPECT_EQ(StripAnsi("\x1b[1;38;5;99mab\x1b[0m\n\x1b]8;;u\x1b\\c\x1b]8;;\x1b\\"), "ab\nc");
  EXPECT_EQ(StripAnsi("plain"), "plain");
}

// Text past the width is dropped but later escape sequences are kept, so the closing reset
// survives, and a wide character that does not fully fit is dropped.
TEST(Width, TruncateCutsAtDisplayWidth) {
  struct Case {
    std::string line;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"hello", 0, ""},
      {"日本語", 3, "日"},  // the second wide character does not fit half
      {"日本語", 4, "日本"},
      {"e\u0301x", 1, "e\u0301"},  // a combining mark stays with its letter
      {"\x1b[31mhello\x1b[0m", 2, "\x1b[31mhe\x1b[0m"},
      {"\x1b[31mhe\x1b[0mllo", 4, "\x1b[31mhe\x1b[0mll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Truncate(c.line, c.width), c.want);
  }
}

}  // namespace
}  // namespace corvale::style
