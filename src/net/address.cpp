/*
 * Parses address texts: the string form of SplitHostPort separates host from port, the numeric
 * form adds ParsePort on top, and ParsePort accepts only decimal digits up to 65535.
 */
#include "net/address.h"

#include <utility>

namespace corvale::net {

bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  std::string_view h;
  std::string_view p;
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    // A character must follow the closing bracket and it must be ':', but the port after it may be
    // empty, e.g. "[::1]:" gives host "::1" and port "".
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    h = s.substr(1, close - 1);
    p = s.substr(close + 2);
  } else {
    // Splitting at the last colon and then refusing any colon left in the host makes "::1:80" fail
    // instead of yielding host "::1".
    std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = s.substr(0, colon);
    p = s.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  }
  if (h.find_first_of("[]") != std::string_view::npos ||
      p.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  host = h;
  port = p;
  return true;
}

bool SplitHostPort(std::string_view hostport, std::string& host, std::uint16_t& port) {
  std::string h;
  std::string p;
  if (!SplitHostPort(hostport, h, p)) return false;
  auto n = ParsePort(p);
  if (!n) return false;
  host = std::move(h);
  port = *n;
  return true;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checking after each digit keeps n at most 655359, well inside 32 bits; leading zeros pass,
    // so "080" gives 80.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace corvale::net
