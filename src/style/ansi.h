// Internal helpers for SGR sequences and the generated width table. Not part
// of the kit's interface. (Decoding and escape boundaries: common/text.h.)
#pragma once

#include <string_view>

namespace corvale::style::detail {

inline constexpr std::string_view kReset = "\x1b[0m";

// True for an SGR sequence (CSI ... m).
bool IsSgr(std::string_view seq);
// True for an SGR sequence that resets every attribute (ESC[m, ESC[0m).
bool IsSgrReset(std::string_view seq);

// The width rule from the generated table (used on Windows; on Linux it is
// only checked against utf8proc).
int TableRuneWidth(char32_t cp);

}  // namespace corvale::style::detail
