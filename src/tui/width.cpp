/*
 * Measures and cuts lines in cells, using the caller's width rule or, when none is given, the
 * default rule.
 */
#include "tui/width.h"

#include "common/text.h"

namespace corvale::tui {

int DefaultRuneWidth(char32_t c) {
  return c < 0x20 || c == 0x7f ? 0 : 1;
}

int LineWidth(std::string_view line, const RuneWidthFn& w) {
  return w ? DisplayWidth(line, w) : DisplayWidth(line, DefaultRuneWidth);
}

std::string CutLine(std::string_view line, int width, const RuneWidthFn& w) {
  std::string out;
  out.reserve(line.size());
  int used = 0;
  bool full = false;
  ForEachPiece(line, [&](const TextPiece& p) {
    if (p.escape) {
      out += p.bytes;  // styles set or reset past the edge still count
      return;
    }
    if (full) return;
    int cw = w ? w(p.rune) : DefaultRuneWidth(p.rune);
    // With width 5 and used 4, a two-cell character would need 6 cells, so it and every later
    // character are dropped; later escapes are still kept.
    if (used + cw > width) {
      full = true;
      return;
    }
    used += cw;
    out += p.bytes;
  });
  return out;
}

}  // namespace corvale::tui
