// A guard in front of the packaged TOML reader, for every config file we read.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvale::sys {

// The packaged TOML reader reaches undefined behaviour on some non-ASCII
// characters (its white-space table has holes, and a malformed value makes
// it look at characters inside later strings). So it only ever sees ASCII:
// non-ASCII text in strings becomes \u escapes (a literal string holding any
// is rewritten as the equal basic string), in comments it becomes "?", and
// anywhere else, where TOML never allows it, the document is refused. Valid
// documents keep their meaning exactly.
Result<std::string> TomlAsciiOnly(std::string_view text);

}  // namespace corvale::sys
