// Join strings: cv1://SECRET@HOST:PORT names a relay and carries its secret.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvale::cfg {

struct Join {
  std::string relay;   // HOST:PORT (an IPv6 literal keeps its brackets), or the opaque part
  std::string secret;  // the percent-decoded user name; empty without user information
};

// Parses a join string as given, without trimming. Errors are exactly
// "not a valid join string: <parser message>", "expected cv1:// scheme" and
// "missing host:port".
Result<Join> ParseJoin(std::string_view text);

// The text with every character between the first "://" and the last "@"
// after it shown as a bullet (one per character), so that neither a join
// string nor a message quoting one reveals the secret. Other texts are
// returned unchanged.
std::string Mask(std::string_view text);

}  // namespace corvale::cfg
