// Text helpers shared by the sign-up fetch backends.
#pragma once

#include <string_view>

namespace corvale::cfg {

// The text without Unicode white space (spaces, tabs, line ends, no-break and
// other space separators) at either end. Invalid UTF-8 is never trimmed.
std::string_view TrimSpace(std::string_view text);

}  // namespace corvale::cfg
