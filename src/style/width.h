// Display width of terminal text: wide characters count two, combining
// marks and format characters zero, escape sequences nothing.
#pragma once

#include <string>
#include <string_view>

namespace corvale::style {

// Columns one code point takes on a terminal: 0, 1 or 2. Control
// characters take 0.
int RuneWidth(char32_t cp);

// Columns one line takes; escape sequences (CSI; OSC, DCS, SOS, PM and APC
// strings; two-byte ESC forms) count nothing, invalid UTF-8 bytes one column
// each.
int StringWidth(std::string_view line);

// Width of a block: the widest of its lines (split at line feeds).
int Width(std::string_view block);
// Lines of a block: the number of line feeds plus one.
int Height(std::string_view block);

// The text without its escape sequences.
std::string StripAnsi(std::string_view s);

// The longest prefix of `line` at most `width` columns wide. Escape
// sequences are kept; if any colour was left on, a reset is appended so the
// cut line does not colour what follows it.
std::string Truncate(std::string_view line, int width);

}  // namespace corvale::style
