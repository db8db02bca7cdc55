/*
 * Writes log lines one at a time under one mutex, either to the sink or to standard error with a
 * UTC timestamp, and thins out repeated events. Repeated counts each (kind, source) pair from the
 * first event of its window, writes the first fullLines_ in full and only counts the rest. flush
 * runs on every Repeated and Flush call, summarising and forgetting each pair whose window has
 * ended; nextFlush_ holds the earliest window end, so until then flush returns at once.
 */
#include "relay/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/text.h"

namespace corvale::relay {
namespace {

// Sources counted separately before the rest are pooled: a flood from many
// addresses costs at most this many summaries a window.
constexpr std::size_t kMaxSources = 256;
constexpr std::string_view kOtherSources = "other sources";

// 60000 ms gives "the last minute", 30000 gives "the last 30 s", 1500 gives "the last 1500 ms".
std::string windowText(std::chrono::milliseconds w) {
  if (w == std::chrono::minutes(1)) return "the last minute";
  if (w.count() % 1000 == 0) return "the last " + std::to_string(w.count() / 1000) + " s";
  return "the last " + std::to_string(w.count()) + " ms";
}

}  // namespace

Logger::Logger(std::function<void(std::string_view)> sink, std::chrono::milliseconds window,
               std::size_t fullLines)
    : sink_(std::move(sink)), window_(window), fullLines_(fullLines) {}

void Logger::operator()(const std::string& line) const {
  std::lock_guard lk(mu_);
  write(line);
}

void Logger::SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void Logger::write(const std::string& line) const {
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

void Logger::Repeated(std::string_view kind, std::string_view source, const std::string& line,
                      Clock::time_point now) {
  std::lock_guard lk(mu_);
  flush(now);
  std::pair<std::string, std::string> key(kind, source);
  auto it = events_.find(key);
  if (it == events_.end()) {
    // Only a source not yet counted is pooled; sources already in the map keep their own counts,
    // and the pooled entry is added even at the limit.
    if (events_.size() >= kMaxSources) {
      key.second = kOtherSources;
      it = events_.find(key);
    }
    if (it == events_.end()) {
      it = events_.emplace(key, Count{now, 0}).first;
      nextFlush_ = std::min(nextFlush_, now + window_);
    }
  }
  // Pooled events are never written in full, only counted.
  if (++it->second.seen <= fullLines_ && key.second != kOtherSources) write(line);
}

void Logger::Flush(Clock::time_point now) {
  std::lock_guard lk(mu_);
  flush(now);
}

void Logger::flush(Clock::time_point now) {
  if (now < nextFlush_) return;
  nextFlush_ = Clock::time_point::max();
  for (auto it = events_.begin(); it != events_.end();) {
    if (now - it->second.start < window_) {
      nextFlush_ = std::min(nextFlush_, it->second.start + window_);
      ++it;
      continue;
    }
    summarise(it->first, it->second);
    it = events_.erase(it);
  }
}

void Logger::summarise(const std::pair<std::string, std::string>& key, const Count& c) const {
  // With fullLines_ 3 and 10 events seen: "...and 7 more failed Hellos from X in the last minute";
  // the pooled entry showed none, so 10 gives "...10 failed Hellos from other sources in ...".
  const std::size_t shown = key.second == kOtherSources ? 0 : fullLines_;
  if (c.seen <= shown) return;
  write("..." + std::string(shown > 0 ? "and " : "") + Thousands(c.seen - shown) +
        (shown > 0 ? " more " : " ") + key.first + " from " + key.second + " in " +
        windowText(window_));
}

std::string Quoted(std::string_view s, std::size_t max) {
  if (s.size() <= max) return Quote(s);
  std::string q = Quote(s.substr(0, RuneBoundary(s, max)));
  // The dots go in before the last character of the quoted text.
  q.insert(q.size() - 1, "...");
  return q;
}

std::string Thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three counted from the right: 1234567
    // gets one before the 2 and one before the 5, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace corvale::relay
