// One line per event. Agent-supplied text is made printable before it is logged.
// Safe to use from every relay thread: lines are written whole, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace corvale::relay {

class Logger {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty sink writes timestamped lines to standard error. Repeated events
  // of one kind from one source are written in full only `fullLines` times a
  // window; the rest are counted and summed up in one line.
  explicit Logger(std::function<void(std::string_view)> sink,
                  std::chrono::milliseconds window = std::chrono::minutes(1),
                  std::size_t fullLines = 3);
  void operator()(const std::string& line) const;
  // Replaces where lines go (the relay silences its log while it is destroyed).
  void SetSink(std::function<void(std::string_view)> sink);

  // An event anyone on the network can cause again and again: kind names it
  // in the plural ("failed Hellos"), source is who caused it (an address).
  // Past the first few in a window only a count is kept, and the window's
  // end writes "...and N more <kind> from <source> in the last minute". Log
  // volume stays bounded however many sources there are: past a fixed number
  // of them, the rest share one "other sources" count.
  void Repeated(std::string_view kind, std::string_view source, const std::string& line,
                Clock::time_point now = Clock::now());
  // Writes the summaries of windows that ended by now; the relay calls it
  // now and then, so a flood that stops still gets its summary line.
  void Flush(Clock::time_point now = Clock::now());
  // Sources currently counted (bounded).
  std::size_t Tracked() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  struct Count {
    Clock::time_point start;
    std::size_t seen = 0;
  };
  // The unlocked parts; mu_ is held.
  void write(const std::string& line) const;
  void flush(Clock::time_point now);
  void summarise(const std::pair<std::string, std::string>& key, const Count& c) const;

  mutable std::mutex mu_;

  std::function<void(std::string_view)> sink_;
  std::chrono::milliseconds window_;
  std::size_t fullLines_;
  std::map<std::pair<std::string, std::string>, Count> events_;  // (kind, source)
  Clock::time_point nextFlush_ = Clock::time_point::max();       // the first window to end
};

// At most max bytes of s (cut between characters), quoted as Quote does.
std::string Quoted(std::string_view s, std::size_t max = 64);

// "1,234,567"
std::string Thousands(std::size_t n);

}  // namespace corvale::relay
