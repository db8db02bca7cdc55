// Address texts: "host:port" and port numbers. No asio here: the forms are
// plain text and are checked before anything is resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::net {

// Splits "host:port" / "[v6]:port" (brackets removed). False when the text
// has no such form; the port is not checked.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// The same with the port read by ParsePort; false when it is not a port.
bool SplitHostPort(std::string_view hostport, std::string& host, std::uint16_t& port);

// A port written as decimal digits only, 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace corvale::net
