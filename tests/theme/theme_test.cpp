/*
 * Tests for the four built-in themes: their colour values and order in List, exact-name Lookup,
 * and index wrapping in Cycle. They also check the style sheet each theme's Styles() builds
 * against the kSheet table. The table names, through member pointers, which Theme colour feeds
 * each Style setting, so one loop covers every style of every theme. Selected on a theme with no
 * background is the single exception. Rendering checks pin exact output for the true-colour and
 * no-colour profiles.
 */
#include "theme/theme.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace corvale::theme {
namespace {

using style::BorderKind;
using style::Color;
using style::Profile;
using style::Style;

// Each row holds the name and then the ten colours in the order of got below. Monochrome's empty
// Background leaves the background to the terminal.
TEST(Theme, BuiltInValues) {
  using Row = std::array<std::string_view, 11>;
  const Row want[] = {
      {"catppuccin mocha", "#1e1e2e", "#cdd6f4", "#7f849c", "#45475a", "#cba6f7", "#fab387",
       "#a6e3a1", "#f9e2af", "#f38ba8", "#74c7ec"},
      {"tokyo night", "#1a1b26", "#c0caf5", "#565f89", "#414868", "#7aa2f7", "#bb9af7", "#9ece6a",
       "#e0af68", "#f7768e", "#7dcfff"},
      {"gruvbox", "#282828", "#ebdbb2", "#928374", "#504945", "#fe8019", "#d79921", "#b8bb26",
       "#fabd2f", "#fb4934", "#83a598"},
      {"monochrome", "", "#ffffff", "#888888", "#555555", "#ffffff", "#bbbbbb", "#ffffff",
       "#ffffff", "#ffffff", "#ffffff"},
  };
  // The order is fixed because Lookup returns an index into List and Cycle steps through those
  // indexes.
  ASSERT_EQ(List.size(), 4u);
  for (std::size_t i = 0; i < List.size(); ++i) {
    const Theme& t = List[i];
    SCOPED_TRACE(t.Name);
    const Row got = {t.Name,    t.Background, t.Foreground, t.Subtle, t.Border, t.Accent,
                     t.Accent2, t.Success,    t.Warning,    t.Error,  t.Info};
    EXPECT_EQ(got, want[i]);
  }
  EXPECT_EQ(List[0], Catppuccin);
  EXPECT_EQ(List[1], TokyoNight);
  EXPECT_EQ(List[2], Gruvbox);
  EXPECT_EQ(List[3], Monochrome);
}

// Only the exact name matches: a different case, a leading or trailing space, a partial name and
// the empty string all give nullopt.
TEST(Theme, LookupIsExact) {
  struct Case {
    std::string_view name;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"catppuccin mocha", 0},    {"tokyo night", 1},           {"gruvbox", 2},
      {"monochrome", 3},          {"Gruvbox", std::nullopt},    {"gruvbox ", std::nullopt},
      {" gruvbox", std::nullopt}, {"catppuccin", std::nullopt}, {"tokyonight", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(Lookup(c.name), c.want);
  }
}

// With four themes, stepping forward from 3 wraps to 0 and stepping back from 0 wraps to 3. Five
// forward steps from 0 go 1, 2, 3, 0, 1, which lands on TokyoNight.
TEST(Theme, CycleWrapsBothWays) {
  EXPECT_EQ(Cycle(0, 1), 1);
  EXPECT_EQ(Cycle(3, 1), 0);
  EXPECT_EQ(Cycle(0, -1), 3);
  EXPECT_EQ(Cycle(2, -1), 1);
  int i = 0;
  for (int n = 0; n < 5; ++n) i = Cycle(i, 1);
  EXPECT_EQ(List[i], TokyoNight);
}

// field selects the Style inside Styles. fg, bg and borderFg select a Theme colour, with a null
// pointer meaning the default Color(). padV applies to top and bottom, padH to left and right.
struct Want {
  const char* name;
  Style Styles::*field;
  std::string_view Theme::*fg;  // nullptr: no text colour
  std::string_view Theme::*bg;
  bool bold;
  BorderKind border;
  bool top, right, bottom, left;
  std::string_view Theme::*borderFg;
  int padV, padH;
};

// A typed null member pointer lets table rows write kNone where a colour pointer is expected.
constexpr std::string_view Theme::*kNone = nullptr;

// clang-format off
const Want kSheet[] = {
    {"Title", &Styles::Title, &Theme::Accent, kNone, true, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Subtle", &Styles::Subtle, &Theme::Subtle, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Accent", &Styles::Accent, &Theme::Accent, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Accent2", &Styles::Accent2, &Theme::Accent2, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Success", &Styles::Success, &Theme::Success, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Warning", &Styles::Warning, &Theme::Warning, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Error", &Styles::Error, &Theme::Error, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Info", &Styles::Info, &Theme::Info, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Border", &Styles::Border, &Theme::Border, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"Box", &Styles::Box, kNone, kNone, false, BorderKind::Rounded, 1, 1, 1, 1, &Theme::Border, 0, 1},
    {"BoxTitle", &Styles::BoxTitle, &Theme::Accent, kNone, true, BorderKind::None, 0, 0, 0, 0, kNone, 0, 1},
    {"Footer", &Styles::Footer, &Theme::Subtle, kNone, false, BorderKind::None, 0, 0, 0, 0, kNone, 0, 1},
    {"Selected", &Styles::Selected, &Theme::Background, &Theme::Accent, true, BorderKind::None, 0, 0, 0, 0, kNone, 0, 0},
    {"InputField", &Styles::InputField, &Theme::Foreground, kNone, false, BorderKind::Normal, 0, 0, 1, 0, &Theme::Border, 0, 0},
    {"InputFocus", &Styles::InputFocus, &Theme::Foreground, kNone, false, BorderKind::Normal, 0, 0, 1, 0, &Theme::Accent, 0, 0},
};
// clang-format on

TEST(Theme, StyleSheetSettings) {
  for (const Theme& t : List) {
    const Styles s = t.Styles();
    for (const Want& w : kSheet) {
      SCOPED_TRACE(std::string(t.Name) + " " + w.name);
      const Style& st = s.*(w.field);
      // A null pointer maps to the default Color(); otherwise the chosen colour string of theme t
      // is used.
      const auto colour = [&](std::string_view Theme::*f) { return f ? Color(t.*f) : Color(); };
      // The one exception, below: a theme without a background of its own.
      const bool darkText = w.field == &Styles::Selected && t.Background.empty();
      EXPECT_EQ(st.GetForeground(), darkText ? Color("#000000") : colour(w.fg));
      EXPECT_EQ(st.GetBackground(), colour(w.bg));
      EXPECT_EQ(st.GetBold(), w.bold);
      EXPECT_EQ(st.GetBorderKind(), w.border);
      EXPECT_EQ(st.GetBorderTop(), w.top);
      EXPECT_EQ(st.GetBorderRight(), w.right);
      EXPECT_EQ(st.GetBorderBottom(), w.bottom);
      EXPECT_EQ(st.GetBorderLeft(), w.left);
      EXPECT_EQ(st.GetBorderForeground(), colour(w.borderFg));
      EXPECT_EQ(st.GetPaddingTop(), w.padV);
      EXPECT_EQ(st.GetPaddingBottom(), w.padV);
      EXPECT_EQ(st.GetPaddingLeft(), w.padH);
      EXPECT_EQ(st.GetPaddingRight(), w.padH);
      // The sheet fixes no size; callers such as the rendering test set one with Width on a copy.
      EXPECT_EQ(st.GetWidth(), 0);
      EXPECT_EQ(st.GetHeight(), 0);
    }
  }
}

// Returns a copy with the three colour settings reset to defaults, so comparing two results
// compares only borders, bold and padding.
Style WithoutColours(const Style& s) {
  return s.Foreground(Color()).Background(Color()).BorderForeground(Color());
}

TEST(Theme, SheetsDifferOnlyInColours) {
  // Building the same theme's sheet twice gives equal sheets. Catppuccin and Gruvbox differ
  // overall, but are equal once colours are removed.
  EXPECT_EQ(Catppuccin.Styles(), Catppuccin.Styles());
  const Styles a = Catppuccin.Styles();
  const Styles b = Gruvbox.Styles();
  EXPECT_NE(a, b);
  for (const Want& w : kSheet) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(WithoutColours(a.*(w.field)), WithoutColours(b.*(w.field)));
  }
}

// Monochrome leaves the background to the terminal, so a selection on its
// white accent needs dark text of its own to stay readable.
TEST(Theme, MonochromeSelectedIsDarkOnLight) {
  const Style sel = Monochrome.Styles().Selected;
  EXPECT_EQ(sel.GetForeground(), Color("#000000"));
  EXPECT_EQ(sel.GetBackground(), Color("#ffffff"));
  EXPECT_TRUE(sel.GetBold());
  // The expected bytes hold bold, a 24-bit foreground of 0,0,0 and a 24-bit background of
  // 255,255,255, then a reset after the text.
  EXPECT_EQ(sel.Render("x", Profile::TrueColor), "\x1b[1;38;2;0;0;0;48;2;255;255;255mx\x1b[0m");
}

TEST(Theme, SheetRendersBoxesAndInputs) {
  const Styles s = TokyoNight.Styles();
  // Width(10) counts the padding inside the border: one space, x and eight spaces make ten columns
  // between the side lines, and the top and bottom rules have ten dashes. Profile::None keeps
  // colour codes out of the output.
  EXPECT_EQ(s.Box.Width(10).Render("x", Profile::None), "╭──────────╮\n│ x        │\n╰──────────╯");
  // InputFocus has only a bottom border. The text is padded to width 5 and the rule beneath it is
  // five characters long.
  EXPECT_EQ(s.InputFocus.Width(5).Render("ab", Profile::None), "ab   \n─────");
  EXPECT_EQ(s.BoxTitle.Render("tunnels", Profile::None), " tunnels ");
  // Adjusting a copy leaves the sheet alone.
  const Style accentBox = s.Box.BorderForeground(TokyoNight.Accent);
  EXPECT_NE(accentBox, s.Box);
  EXPECT_EQ(s.Box, TokyoNight.Styles().Box);
}

}  // namespace
}  // namespace corvale::theme
