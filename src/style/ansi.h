// Internal helpers for walking terminal text: UTF-8 decoding and escape
// sequence boundaries. Not part of the kit's interface.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvale::style::detail {

inline constexpr char kEsc = '\x1b';
inline constexpr std::string_view kReset = "\x1b[0m";

// Length of the escape sequence starting at s[i] (which is ESC): CSI up to
// its final byte, OSC/DCS/APC/PM/SOS up to BEL or ST, otherwise ESC and one
// byte. An unterminated sequence runs to the end of `s`.
std::size_t EscapeLength(std::string_view s, std::size_t i);

// True for an SGR sequence (CSI ... m).
bool IsSgr(std::string_view seq);
// True for an SGR sequence that resets every attribute (ESC[m, ESC[0m).
bool IsSgrReset(std::string_view seq);

// Decodes the code point at s[i]; sets `len` to the bytes used. Invalid or
// truncated UTF-8 yields one byte and returns U+FFFD.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

// The width rule from the generated table (used on Windows; on Linux it is
// only checked against utf8proc).
int TableRuneWidth(char32_t cp);

}  // namespace corvale::style::detail
