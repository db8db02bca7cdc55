// A small parser for the generic URL syntax (RFC 3986), enough to read join
// strings: scheme, user information, host and port, or an opaque part.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvale::cfg {

struct Url {
  std::string scheme;     // lower-cased; empty when the text has none
  std::string opaque;     // the part after "scheme:" when it has no "//" and no leading "/"
  bool has_user = false;  // an "@" was present in the authority
  std::string username;   // user information up to its first ":", percent-decoded
  std::string password;   // after that ":", percent-decoded
  std::string host;       // host and optional ":port"; an IPv6 literal keeps its brackets
  std::string path;       // percent-decoded
  std::string raw_query;  // after the first "?", as written
  std::string fragment;   // after the first "#", percent-decoded
};

// Errors read: parse "<text>": <reason>, with the text quoted.
Result<Url> ParseUrl(std::string_view text);

}  // namespace corvale::cfg
