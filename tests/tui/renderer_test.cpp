#include <gtest/gtest.h>

#include <string>

#include "style/width.h"
#include "tui/renderer.h"
#include "tui/width.h"
#include "vt_screen.h"

namespace corvale::tui {
namespace {

using testing::VtScreen;

// Renderer writing into a string, with the built-in width rule.
struct Fixture {
  std::string written;
  Renderer r{[this](std::string_view b) { written += b; }, RuneWidthFn(style::RuneWidth)};
  std::string Take() { return std::exchange(written, {}); }
};

TEST(Renderer, RewritesOnlyChangedLines) {
  Fixture f;
  f.r.Resize(20, 5);
  f.r.Render("one\ntwo\nthree");
  VtScreen screen(20, 5);
  screen.Apply(f.Take());
  EXPECT_EQ(screen.Text(), "one\ntwo\nthree");

  f.r.Render("one\nTWO\nthree");
  // Only row 2 is touched: move there, write, erase the rest of the row.
  EXPECT_EQ(f.Take(), "\x1b[2;1HTWO\x1b[K");

  f.r.Render("one\nTWO\nthree");
  EXPECT_EQ(f.Take(), "") << "an unchanged frame writes nothing";
}

TEST(Renderer, ShorterLineAndFewerLinesLeaveNoResidue) {
  Fixture f;
  VtScreen screen(20, 5);
  f.r.Resize(20, 5);
  f.r.Render("a long first line\nsecond\nthird");
  screen.Apply(f.Take());
  f.r.Render("short\nsecond");
  screen.Apply(f.Take());
  EXPECT_EQ(screen.Text(), "short\nsecond");
}

TEST(Renderer, OverTallFrameShowsItsTopAndLastLine) {
  Fixture f;
  VtScreen screen(10, 3);
  f.r.Resize(10, 3);
  f.r.Render("header\nrow1\nrow2\nrow3\nfooter");
  std::string bytes = f.Take();
  screen.Apply(bytes);
  EXPECT_EQ(screen.Text(), "header\nrow1\nfooter");
  EXPECT_EQ(bytes.find("row2"), std::string::npos);
  EXPECT_EQ(bytes.find('\n'), std::string::npos) << "never scroll the screen";

  // Blank lines after the key help (padding, a final line feed) are not it.
  Fixture h;
  VtScreen centred(10, 3);
  h.r.Resize(10, 3);
  h.r.Render("top\nrow1\nrow2\nhelp\n\x1b[38;5;189m   \x1b[0m\n");
  centred.Apply(h.Take());
  EXPECT_EQ(centred.Text(), "top\nrow1\nhelp");

  // A one-row window has room for the top only.
  Fixture g;
  g.r.Resize(10, 1);
  g.r.Render("header\nfooter");
  std::string one = g.Take();
  EXPECT_NE(one.find("header"), std::string::npos);
  EXPECT_EQ(one.find("footer"), std::string::npos);
}

TEST(Renderer, LinesAreCutToTheWidth) {
  Fixture f;
  VtScreen screen(6, 2);
  f.r.Resize(6, 2);
  f.r.Render("\x1b[31mabcdefghij\x1b[0m\n中文字符");
  std::string bytes = f.Take();
  screen.Apply(bytes);
  EXPECT_EQ(screen.overflow(), 0);
  EXPECT_NE(bytes.find("abcdef\x1b[0m"), std::string::npos) << "reset after the cut is kept";
  EXPECT_EQ(bytes.find("g"), std::string::npos);
  // Three wide characters fill six columns; the fourth is left out.
  EXPECT_NE(bytes.find("中文字"), std::string::npos);
  EXPECT_EQ(bytes.find("符"), std::string::npos);
}

TEST(Renderer, FullWidthLineIsNotErased) {
  Fixture f;
  f.r.Resize(4, 2);
  f.r.Render("abcd\nab");
  std::string bytes = f.Take();
  // Erasing at the last column would wipe the "d" on many terminals.
  EXPECT_NE(bytes.find("abcd\x1b[2;1H"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("ab\x1b[K"), std::string::npos);
}

TEST(Renderer, ResizeRepaintsEverything) {
  Fixture f;
  f.r.Resize(20, 5);
  f.r.Render("x\ny");
  f.Take();
  f.r.Resize(30, 5);
  f.r.Render("x\ny");
  std::string bytes = f.Take();
  EXPECT_EQ(bytes.rfind("\x1b[H\x1b[2J", 0), 0u) << "clears first";
  EXPECT_NE(bytes.find("x"), std::string::npos);
  EXPECT_NE(bytes.find("y"), std::string::npos);
}

TEST(Width, EscapesCountNothingAndWideCountTwo) {
  RuneWidthFn w = style::RuneWidth;  // what the application passes
  struct Row {
    std::string text;
    int width;
  } rows[] = {
      {"plain", 5},
      {"\x1b[1;38;2;10;20;30mbold\x1b[0m", 4},
      {"中文", 4},
      {"╭──╮", 4},
      {"• a", 3},
      {"e\xcc\x81", 1},  // e + combining acute
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"\x1bP1$r0m\x1b\\dcs", 3},   // DCS string, as the styling kit measures it
      {"\xc0\xaf\xed\xa0\x80", 5},  // overlong and surrogate forms: one cell per byte
  };
  for (const auto& r : rows) EXPECT_EQ(LineWidth(r.text, w), r.width) << r.text;
}

TEST(Width, CutKeepsWholeCharacters) {
  RuneWidthFn w = style::RuneWidth;  // what the application passes
  EXPECT_EQ(CutLine("abc", 5, w), "abc");
  EXPECT_EQ(CutLine("abc", 0, w), "");
  EXPECT_EQ(CutLine("a中b", 2, w), "a") << "a wide character never straddles the edge";
  EXPECT_EQ(CutLine("e\xcc\x81x", 1, w), "e\xcc\x81");
}

}  // namespace
}  // namespace corvale::tui
