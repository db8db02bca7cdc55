/*
 * Checks how colours are parsed, how they reduce to the 256- and 16-entry terminal palettes, which
 * SGR parameters each profile emits, and how a profile is chosen from the environment and from
 * whether output is a terminal. ToAnsi256, ToAnsi16 and SgrParams all take a parsed Color, so a
 * parsing error would show up in every test here. The last test changes the process-wide profile
 * and then restores it.
 */
#include "style/color.h"

#include <gtest/gtest.h>

#include <map>

namespace corvale::style {
namespace {

// Only a '#' followed by exactly six hex digits, in either case, parses. Any other shape gives the
// unset Color, whose Hex() is empty.
TEST(Color, ParsesHexAndRejectsOtherShapes) {
  struct Case {
    const char* text;
    bool set;
    int r, g, b;
  };
  const Case cases[] = {
      {"#1e1e2e", true, 0x1e, 0x1e, 0x2e},
      {"#ABCDEF", true, 0xab, 0xcd, 0xef},
      {"#000000", true, 0, 0, 0},
      {"#ffffff", true, 255, 255, 255},
      {"", false, 0, 0, 0},
      {"#12345", false, 0, 0, 0},
      {"#1234567", false, 0, 0, 0},
      {"123456", false, 0, 0, 0},
      {"#12345g", false, 0, 0, 0},
      {"red", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Color col(c.text);
    EXPECT_EQ(col.IsSet(), c.set);
    // A rejected string must equal a default Color, not merely report IsSet false, so no partly
    // parsed channel values survive.
    if (!c.set) {
      EXPECT_EQ(col, Color());
      EXPECT_EQ(col.Hex(), "");
      continue;
    }
    EXPECT_EQ(col.R(), c.r);
    EXPECT_EQ(col.G(), c.g);
    EXPECT_EQ(col.B(), c.b);
  }
  // Hex() writes lower case, and a parsed colour equals the same channels built with Rgb.
  EXPECT_EQ(Color("#ABCDEF").Hex(), "#abcdef");
  EXPECT_EQ(Color("#ABCDEF"), Color::Rgb(0xab, 0xcd, 0xef));
}

// 256-colour cube indices are 16 + 36r + 6g + b, and gray-ramp indices are 232 + i at level 8 +
// 10i. #808080 (level 128) is gray step 12, which is index 244. #888888 (level 136) is 1 away from
// cube level 135, giving 16 + 72 + 12 + 2 = 102, but 2 away from gray 138.
TEST(Color, ReducesToNearestPaletteEntry) {
  struct Case {
    const char* hex;
    int ansi256;
    int ansi16;
  };
  const Case cases[] = {
      {"#ff0000", 196, 9},  // pure cube corner, bright red
      {"#cd0000", 160, 1},  // the terminal's normal red
      {"#000000", 16, 0},  {"#ffffff", 231, 15}, {"#5f87af", 67, 8},  // exact cube entry (1,2,3)
      {"#808080", 244, 8},                                            // gray ramp beats the cube
      {"#1e1e2e", 235, 0},  // a dark theme background: nearest gray
      {"#888888", 102, 8},  // cube level 135 is nearer than gray 138
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ToAnsi256(Color(c.hex)), c.ansi256);
    EXPECT_EQ(ToAnsi16(Color(c.hex)), c.ansi16);
  }
}

// Foreground uses 38 and background 48, followed by 2;r;g;b for true colour or 5;index for 256
// colours. In 16 colours, index 9 becomes 91/101 and index 1 becomes 31/41.
TEST(Color, SgrParamsPerProfile) {
  const Color c("#cba6f7");
  const Color red("#ff0000");
  const Color darkRed("#cd0000");
  EXPECT_EQ(SgrParams(c, Profile::TrueColor, false), "38;2;203;166;247");
  EXPECT_EQ(SgrParams(c, Profile::TrueColor, true), "48;2;203;166;247");
  EXPECT_EQ(SgrParams(red, Profile::Ansi256, false), "38;5;196");
  EXPECT_EQ(SgrParams(red, Profile::Ansi256, true), "48;5;196");
  EXPECT_EQ(SgrParams(red, Profile::Ansi16, false), "91");
  EXPECT_EQ(SgrParams(red, Profile::Ansi16, true), "101");
  EXPECT_EQ(SgrParams(darkRed, Profile::Ansi16, false), "31");
  EXPECT_EQ(SgrParams(darkRed, Profile::Ansi16, true), "41");
  // An unset colour gives no parameters under any profile, and None and NoColor give none even for
  // a set colour.
  for (Profile p :
       {Profile::None, Profile::NoColor, Profile::Ansi16, Profile::Ansi256, Profile::TrueColor}) {
    EXPECT_EQ(SgrParams(Color(), p, false), "");
  }
  EXPECT_EQ(SgrParams(c, Profile::None, false), "");
  EXPECT_EQ(SgrParams(c, Profile::NoColor, true), "");
}

// DetectProfile reads variables only through the lookup it is given, so these cases never touch
// the real environment. NO_COLOR lowers a colour terminal to NoColor but never lifts a dumb
// terminal or non-terminal output above None. An empty NO_COLOR counts as unset.
TEST(Color, DetectsProfileFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    bool tty;
    Profile want;
  };
  const Case cases[] = {
      {"nothing set", {}, true, Profile::None},
      {"xterm-256color", {{"TERM", "xterm-256color"}}, true, Profile::Ansi256},
      {"screen-256color", {{"TERM", "screen-256color"}}, true, Profile::Ansi256},
      {"truecolor",
       {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
       true,
       Profile::TrueColor},
      {"24bit", {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, true, Profile::TrueColor},
      {"direct-colour TERM", {{"TERM", "xterm-direct"}}, true, Profile::TrueColor},
      {"Windows Terminal", {{"WT_SESSION", "abc"}}, true, Profile::TrueColor},
      {"plain xterm", {{"TERM", "xterm"}}, true, Profile::Ansi16},
      {"linux console", {{"TERM", "linux"}}, true, Profile::Ansi16},
      {"dumb", {{"TERM", "dumb"}}, true, Profile::None},
      {"unknown TERM", {{"TERM", "teletype"}}, true, Profile::None},
      {"NO_COLOR wins over colour",
       {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"NO_COLOR", "1"}},
       true,
       Profile::NoColor},
      {"NO_COLOR on a dumb terminal", {{"TERM", "dumb"}, {"NO_COLOR", "1"}}, true, Profile::None},
      {"NO_COLOR, not a terminal", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false, Profile::None},
      {"empty NO_COLOR ignored",
       {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}},
       true,
       Profile::Ansi256},
      {"not a terminal",
       {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
       false,
       Profile::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.env.find(std::string(k));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DetectProfile(env, c.tty), c.want);
  }
}

// The profile is process-wide state, so it is saved first and restored at the end to leave it as
// other tests in this binary expect.
TEST(Color, SetProfileOverridesDetection) {
  const Profile before = ColorProfile();
  SetColorProfile(Profile::Ansi256);
  EXPECT_EQ(ColorProfile(), Profile::Ansi256);
  SetColorProfile(Profile::None);
  EXPECT_EQ(ColorProfile(), Profile::None);
  SetColorProfile(before);
}

}  // namespace
}  // namespace corvale::style
