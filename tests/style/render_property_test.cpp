// Invariants of Render over many generated inputs: the block is a
// rectangle, wrapped text keeps every visible character in order, and no
// line leaves a colour switched on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "style/style.h"

namespace corvale::style {
namespace {

std::string VisibleNonBlank(std::string_view s) {
  static const std::vector<std::string> kBorder = {"─", "│", "╭", "╮", "╰",
                                                   "╯", "┌", "┐", "└", "┘"};
  std::string plain = StripAnsi(s);
  for (const std::string& b : kBorder) {
    for (std::size_t at; (at = plain.find(b)) != std::string::npos;) plain.erase(at, b.size());
  }
  std::string out;
  for (char c : plain) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  }
  return out;
}

// True when the last SGR sequence of the line is a reset (or there is none).
bool EndsUncoloured(std::string_view line) {
  const std::size_t at = line.rfind("\x1b[");
  if (at == std::string_view::npos) return true;
  const std::size_t m = line.find('m', at);
  return line.substr(at, m - at + 1) == "\x1b[0m";
}

TEST(RenderProperties, HoldForGeneratedInputs) {
  const std::vector<std::string> pieces = {
      "a",       "word", "longerword", "日本語", "😀",
      "e\u0301", " ",    "  ",         "\n",     "\t",
      "—",       "●",    "x-y",        ":",      "supercalifragilistic"};
  const Style colours[] = {Style(), Style().Foreground("#ff0000"),
                           Style().Foreground("#00ff00").Background("#000080").Bold()};
  std::mt19937 rng(12345);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = pick(12);
    for (int i = 0; i < n; ++i) {
      const std::string& p = pieces[pick(static_cast<int>(pieces.size()))];
      text += pick(3) == 0 ? colours[1 + pick(2)].Render(p, Profile::TrueColor) : p;
    }
    const bool bordered = pick(2) == 0;
    Style st = colours[pick(3)].Padding(pick(2), pick(3)).Width(pick(3) == 0 ? 0 : 3 + pick(18));
    st = st.Height(pick(4) == 0 ? 2 + pick(6) : 0);
    if (bordered) st = st.Border(pick(2) ? BorderKind::Rounded : BorderKind::Normal);
    SCOPED_TRACE("round " + std::to_string(round) + " text [" + StripAnsi(text) + "] width " +
                 std::to_string(st.GetWidth()));

    const std::string out = st.Render(text, Profile::TrueColor);
    const std::vector<std::string_view> lines = SplitLines(out);
    const int frame = bordered ? 2 : 0;

    const int w = StringWidth(lines[0]);
    for (std::string_view l : lines) {
      ASSERT_EQ(StringWidth(l), w) << "not a rectangle:\n" << StripAnsi(out);
      ASSERT_TRUE(EndsUncoloured(l)) << "colour left on";
    }
    if (st.GetWidth() > 0) {
      // Only a wide character in a one-column space may push past the width.
      ASSERT_GE(w, st.GetWidth() + frame);
      if (st.GetWidth() - st.GetPaddingLeft() - st.GetPaddingRight() >= 2) {
        ASSERT_EQ(w, st.GetWidth() + frame) << StripAnsi(out);
      }
    }
    ASSERT_GE(static_cast<int>(lines.size()), st.GetHeight() + frame);
    ASSERT_EQ(VisibleNonBlank(out), VisibleNonBlank(text));
    ASSERT_EQ(StripAnsi(st.Render(text, Profile::None)), StripAnsi(out));
  }
}

}  // namespace
}  // namespace corvale::style
