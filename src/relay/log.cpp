#include "relay/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/text.h"

namespace corvale::relay {

Logger::Logger(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

void Logger::operator()(const std::string& line) const {
  if (sink_) {
    sink_(line);
    return;
  }
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out = std::string(stamp) + " " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string Quoted(std::string_view s, std::size_t max) {
  if (s.size() <= max) return Quote(s);
  std::string q = Quote(s.substr(0, RuneBoundary(s, max)));
  q.insert(q.size() - 1, "...");
  return q;
}

}  // namespace corvale::relay
