// One HTTP exchange over a plain loopback socket, and reading a value off a
// metrics page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/net.h"

namespace corvale::testing {

// Sends request as it is and reads the answer to the server's end of
// stream; nullopt when the connection fails or breaks.
inline std::optional<std::string> HttpExchange(std::uint16_t port, const std::string& request) {
  Stream s = Stream::Connect(port);
  if (!s.ok() || !s.WriteAll(request)) return std::nullopt;
  return s.ReadToEnd(5000ms);
}

// The body of GET path, or nullopt unless the answer was 200.
inline std::optional<std::string> HttpGet(std::uint16_t port,
                                          const std::string& path = "/metrics") {
  auto r = HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!r || r->rfind("HTTP/1.1 200 ", 0) != 0) return std::nullopt;
  auto body = r->find("\r\n\r\n");
  return body == std::string::npos ? std::nullopt : std::optional(r->substr(body + 4));
}

// The value of the sample written exactly as series ("name" or
// "name{labels}"); nullopt when the page has no such line.
inline std::optional<std::uint64_t> Sample(std::string_view page, std::string_view series) {
  for (std::size_t at = 0; at < page.size();) {
    const std::size_t end = std::min(page.find('\n', at), page.size());
    std::string_view line = page.substr(at, end - at);
    at = end + 1;
    if (line.size() > series.size() && line.substr(0, series.size()) == series &&
        line[series.size()] == ' ') {
      return std::stoull(std::string(line.substr(series.size() + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace corvale::testing
