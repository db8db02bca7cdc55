// Display width of text with escape sequences, and cutting a line to a width.
#pragma once

#include <string>
#include <string_view>

#include "tui/program.h"

namespace corvale::tui {

// The width rule when the program is given none: 0 for controls, 1 for every
// other code point. Applications pass their own (Options::runeWidth) to get
// wide and combining characters right.
int DefaultRuneWidth(char32_t c);

// Display width of a line; escape sequences count 0.
int LineWidth(std::string_view line, const RuneWidthFn& w);

// The longest prefix of `line` that fits in `width` cells. Escape sequences
// are kept (also after the cut point, so that resets still apply); a wide
// character that would straddle the edge is left out.
std::string CutLine(std::string_view line, int width, const RuneWidthFn& w);

}  // namespace corvale::tui
