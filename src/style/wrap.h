// Internal: splitting styled text into lines, optionally wrapped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvale::style::detail {

// Splits `text` at line feeds and, when `limit` > 0, wraps each line at
// `limit` columns: at blanks where possible, inside a word only when the
// word alone is wider than the limit. Leading blanks of a line are kept;
// blanks at a wrap point are dropped. Colours (SGR) still on at the end of
// a line are reset there and switched on again at the start of the next, so
// no line depends on another.
std::vector<std::string> WrapLines(std::string_view text, int limit);

}  // namespace corvale::style::detail
