// Join strings: cv1://SECRET@HOST:PORT names a relay and carries its secret;
// cv1s://SECRET@HOST:PORT/KEY also pins the relay's public key, and the
// agent then speaks the encrypted link.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvale::cfg {

struct Join {
  std::string relay;       // HOST:PORT (an IPv6 literal keeps its brackets), or the opaque part
  std::string secret;      // the percent-decoded user name; empty without user information
  std::string relayKey{};  // cv1s: the relay's key, 43 base64url characters; cv1: empty
};

// Parses a join string as given, without trimming. Errors are exactly
// "not a valid join string: <parser message>", "expected cv1:// scheme" and
// "missing host:port"; a cv1s string's key errors start "bad relay key: ".
Result<Join> ParseJoin(std::string_view text);

// The text with every character between the first "://" and the last "@"
// after it shown as a bullet (one per character), so that neither a join
// string nor a message quoting one reveals the secret. Other texts are
// returned unchanged.
std::string Mask(std::string_view text);

// text when it is a relay key as a join string writes it, else the error.
Result<std::string> CheckRelayKey(std::string_view text);

}  // namespace corvale::cfg
