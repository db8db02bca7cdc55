/*
 * Checks Style::Render, which lays text out as a rectangle with optional width, minimum height,
 * padding and border, then wraps each piece in SGR escapes for the given profile. Setters return
 * changed copies, so styles are built by chaining and can be shared. The colour tests compare
 * exact bytes, which pins down the order of codes and where each reset falls. The last test
 * changes the process-wide profile and restores it.
 */
#include "style/style.h"

#include <gtest/gtest.h>

namespace corvale::style {
namespace {

// Profile::None emits no escape sequences, so the layout expectations are bare text.
constexpr Profile kPlain = Profile::None;

// A style, the text it renders and what comes out.
struct Case {
  const char* name;
  Style style;
  std::string text;
  std::string want;
};

TEST(Style, RendersPlainLayout) {
  const Style rounded = Style().Border(BorderKind::Rounded);
  const Style box = rounded.Padding(0, 1);
  // Border takes its edges in the order top, right, bottom, left, and a corner appears only where
  // two chosen edges meet.
  const Style underline = Style().Border(BorderKind::Normal, false, false, true, false);
  // Two padding values mean vertical then horizontal; four mean top, right, bottom, left. For
  // example, Padding(1, 2, 0, 3) on "ab" gives 3 + 2 + 2 = 7 columns under one blank line. A tab
  // becomes four blanks and a CR is dropped.
  const Case cases[] = {
      {"no settings", Style(), "hello", "hello"},
      {"lines filled to the widest", Style(), "a\nbcd", "a  \nbcd"},
      {"rounded border", rounded, "hi", "╭──╮\n│hi│\n╰──╯"},
      {"single-line border", Style().Border(BorderKind::Normal), "hi", "┌──┐\n│hi│\n└──┘"},
      {"border around a ragged block", rounded, "a\nbcd", "╭───╮\n│a  │\n│bcd│\n╰───╯"},
      {"box padding", box, "hi", "╭────╮\n│ hi │\n╰────╯"},
      {"empty box", box, "", "╭──╮\n│  │\n╰──╯"},
      {"vertical and horizontal padding", Style().Padding(1, 2), "x", "     \n  x  \n     "},
      {"padding per edge", Style().Padding(1, 2, 0, 3), "ab", "       \n   ab  "},
      {"bottom edge only", underline.Width(6), "ab", "ab    \n──────"},
      {"bottom edge as wide as the text", underline, "abc", "abc\n───"},
      {"top and left edges: no corners but the shared one",
       Style().Border(BorderKind::Normal, true, false, false, true), "ab", "┌──\n│ab"},
      {"top edge only", Style().Border(BorderKind::Rounded, true, false, false, false), "ab",
       "──\nab"},
      {"no edges chosen", Style().Border(BorderKind::Rounded, false, false, false, false), "ab",
       "ab"},
      {"tab becomes blanks, CR dropped", Style(), "a\tb\r\nc", "a    b\nc     "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.Render(c.text, kPlain), c.want);
  }
}

// Width is the inner width and includes padding but not the border, so Width(6) with a border
// makes 8-column lines. Blanks at a break are dropped. A word longer than the width is cut. A wide
// character that would cross the edge moves down, leaving a blank behind.
TEST(Style, WidthWrapsAndFills) {
  const Case cases[] = {
      {"short line filled", Style().Width(6), "ab", "ab    "},
      {"words wrapped", Style().Width(10), "the quick brown fox", "the quick \nbrown fox "},
      {"blanks at the break dropped", Style().Width(5), "abc   def", "abc  \ndef  "},
      {"inner blanks kept", Style().Width(8), "a  b", "a  b    "},
      {"leading blanks kept", Style().Width(8), "  proto", "  proto "},
      {"long word cut", Style().Width(4), "abcdefghij", "abcd\nefgh\nij  "},
      {"long word starts a new line", Style().Width(5), "ab abcdefgh", "ab   \nabcde\nfgh  "},
      {"explicit line feeds kept", Style().Width(5), "ab\n\ncd", "ab   \n     \ncd   "},
      {"wide characters never split", Style().Width(5), "日本語です", "日本 \n語で \nす   "},
      {"width includes padding", Style().Width(8).Padding(0, 1), "aaa bbb ccc",
       " aaa    \n bbb    \n ccc    "},
      {"width is inside the border", Style().Border(BorderKind::Rounded).Padding(0, 1).Width(6),
       "abc def", "╭──────╮\n│ abc  │\n│ def  │\n╰──────╯"},
      {"text exactly the width", Style().Width(3), "abc", "abc"},
      {"trailing blanks that fit stay", Style().Width(4), "ab ", "ab  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.Render(c.text, kPlain), c.want);
  }
}

// Height only adds blank lines and never cuts. Padding counts toward it, so Padding(1,
// 0).Height(3) on one line gives three lines, not five.
TEST(Style, HeightIsAMinimum) {
  EXPECT_EQ(Style().Height(3).Render("a", kPlain), "a\n \n ");
  EXPECT_EQ(Style().Height(1).Render("a\nb", kPlain), "a\nb");
  EXPECT_EQ(
      Style().Border(BorderKind::Rounded).Padding(0, 1).Width(6).Height(3).Render("abc", kPlain),
      "╭──────╮\n│ abc  │\n│      │\n│      │\n╰──────╯");
  // Padding counts towards the height.
  EXPECT_EQ(Style().Padding(1, 0).Height(3).Render("a", kPlain), " \na\n ");
  EXPECT_EQ(Style().Padding(1, 0).Height(4).Render("a", kPlain), " \na\n \n ");
}

// Building wide leaves base unchanged, and styles compare equal by value.
TEST(Style, SettersReturnChangedCopies) {
  const Style base = Style().Padding(0, 1).Border(BorderKind::Rounded);
  const Style wide = base.Width(20).BorderForeground("#ff0000");
  EXPECT_EQ(base.GetWidth(), 0);
  EXPECT_FALSE(base.GetBorderForeground().IsSet());
  EXPECT_EQ(wide.GetWidth(), 20);
  EXPECT_EQ(wide.GetPaddingLeft(), 1);
  EXPECT_NE(base, wide);
  EXPECT_EQ(base, Style().Padding(0, 1).Border(BorderKind::Rounded));
}

// Colour output: each line carries its own colour and ends with a reset,
// so nothing bleeds across line ends or into the border.
TEST(Style, ColoursAreAppliedPerLine) {
  const std::string red = "\x1b[38;2;255;0;0m";
  const std::string green = "\x1b[38;2;0;255;0m";
  const std::string reset = "\x1b[0m";
  const Style fg = Style().Foreground("#ff0000");

  EXPECT_EQ(fg.Render("a\nb", Profile::TrueColor), red + "a" + reset + "\n" + red + "b" + reset);

  EXPECT_EQ(
      fg.Border(BorderKind::Normal).BorderForeground("#00ff00").Render("a", Profile::TrueColor),
      green + "┌─┐" + reset + "\n" + green + "│" + reset + red + "a" + reset + green + "│" + reset +
          "\n" + green + "└─┘" + reset);

  // Bold, foreground and background go into one SGR sequence, in that order.
  EXPECT_EQ(
      Style().Bold().Foreground("#ff0000").Background("#0000ff").Render("x", Profile::TrueColor),
      "\x1b[1;38;2;255;0;0;48;2;0;0;255mx" + reset);
  // The same red reduces to index 196 in 256 colours and to bright red 91 in 16 colours.
  EXPECT_EQ(fg.Render("x", Profile::Ansi256), "\x1b[38;5;196mx" + reset);
  EXPECT_EQ(fg.Render("x", Profile::Ansi16), "\x1b[91mx" + reset);
  EXPECT_EQ(Style().Bold().Render("x", Profile::Ansi16), "\x1b[1mx" + reset);
}

// After the inner piece's reset, Render reopens the outer colour before the next character, so "b"
// is blue again.
TEST(Style, InnerPiecesDoNotEndTheOuterStyle) {
  const std::string red = "\x1b[38;2;255;0;0m";
  const std::string blue = "\x1b[38;2;0;0;255m";
  const std::string reset = "\x1b[0m";
  const std::string inner = Style().Foreground("#ff0000").Render("g", Profile::TrueColor);
  EXPECT_EQ(Style().Foreground("#0000ff").Render("a" + inner + "b", Profile::TrueColor),
            blue + "a" + red + "g" + reset + blue + "b" + reset);
}

// The colour open at a wrap point is reopened at the start of the next line.
TEST(Style, WrappingCarriesColourToTheNextLine) {
  const std::string red = "\x1b[38;2;255;0;0m";
  const std::string reset = "\x1b[0m";
  const std::string piece = Style().Foreground("#ff0000").Render("abcdef", Profile::TrueColor);
  EXPECT_EQ(Style().Width(3).Render(piece, Profile::TrueColor),
            red + "abc" + reset + "\n" + red + "def" + reset);
  // Fill blanks come after the reset, so they are not coloured.
  EXPECT_EQ(Style().Width(5).Render(piece, Profile::TrueColor),
            red + "abcde" + reset + "\n" + red + "f" + reset + "    ");
}

// With a background each segment is coloured on its own: left padding, text, fill to the widest
// line, then right padding. "a" needs one fill column because "bc" is two columns wide.
TEST(Style, BackgroundCoversPaddingAndFill) {
  const std::string bg = "\x1b[48;2;0;0;1m";
  const std::string reset = "\x1b[0m";
  const auto on = [&](std::string_view s) { return bg + std::string(s) + reset; };
  EXPECT_EQ(Style().Background("#000001").Padding(0, 1).Render("a\nbc", Profile::TrueColor),
            on(" ") + on("a") + on(" ") + on(" ") + "\n" + on(" ") + on("bc") + on(" "));
}

TEST(Style, ProfileNoneDrawsNoEscapes) {
  const Style all = Style()
                        .Foreground("#ff0000")
                        .Background("#00ff00")
                        .Bold()
                        .Border(BorderKind::Rounded)
                        .BorderForeground("#0000ff")
                        .Padding(1, 2)
                        .Width(12);
  const std::string inner = Style().Foreground("#123456").Render("in", Profile::None);
  const std::string out = all.Render("some text " + inner, Profile::None);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // Width(12) plus two border columns gives 14.
  EXPECT_EQ(Width(out), 14);
}

// Under NO_COLOR colours go, but bold stays and a background becomes
// reverse video, so a highlighted row or button is still told apart.
TEST(Style, NoColorKeepsHighlightsVisible) {
  const std::string reset = "\x1b[0m";
  EXPECT_EQ(Style().Foreground("#ff0000").Render("x", Profile::NoColor), "x");
  EXPECT_EQ(Style().Bold().Foreground("#ff0000").Render("x", Profile::NoColor), "\x1b[1mx" + reset);
  const Style selected = Style().Foreground("#1e1e2e").Background("#cba6f7").Bold();
  // Bold and reverse video combine as 1;7. A padding segment gets 7 alone, and the border colour
  // is dropped entirely.
  EXPECT_EQ(selected.Render("x", Profile::NoColor), "\x1b[1;7mx" + reset);
  EXPECT_EQ(selected.Padding(0, 1).Render("x", Profile::NoColor),
            "\x1b[7m \x1b[0m\x1b[1;7mx\x1b[0m\x1b[7m \x1b[0m");
  EXPECT_EQ(Style()
                .Border(BorderKind::Rounded)
                .BorderForeground("#ff0000")
                .Render("x", Profile::NoColor)
                .find('\x1b'),
            std::string::npos);
}

// Render without a profile uses the one set by SetColorProfile, and the previous value is put back
// afterwards.
TEST(Style, RenderUsesTheProcessProfile) {
  const Profile before = ColorProfile();
  SetColorProfile(Profile::Ansi256);
  EXPECT_EQ(Style().Foreground("#ff0000").Render("x"), "\x1b[38;5;196mx\x1b[0m");
  SetColorProfile(Profile::None);
  EXPECT_EQ(Style().Foreground("#ff0000").Render("x"), "x");
  SetColorProfile(before);
}

}  // namespace
}  // namespace corvale::style
