// The sign-up fetch: an HTTP(S) GET whose body is a join string. One function
// per platform backend (libcurl on Linux, WinHTTP on Windows).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvale::cfg {

// Fetches the URL within 5 seconds overall (connect, at most 9 redirects,
// headers and body), with proxies from the environment and verified TLS.
// Errors: "empty signup URL", the HTTP client's own error naming the method
// and URL, or "signup returned <status>" for any final status but 200.
// Returns at most the first 1024 body bytes, white space trimmed at both ends.
Result<std::string> FetchSignup(std::string_view url);

}  // namespace corvale::cfg
