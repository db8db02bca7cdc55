// One line per event. Agent-supplied text is made printable before it is logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvale::relay {

class Logger {
 public:
  // An empty sink writes timestamped lines to standard error.
  explicit Logger(std::function<void(std::string_view)> sink);
  void operator()(const std::string& line) const;

 private:
  std::function<void(std::string_view)> sink_;
};

// At most max bytes of s (cut between characters), quoted as Quote does.
std::string Quoted(std::string_view s, std::size_t max = 64);

}  // namespace corvale::relay
