// Polling for a condition that offers no event to await, within a limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string_view>
#include <thread>

namespace corvale::testing {

// Polls cond every `every` until it holds or the time is up; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                      std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// How many of the lines (a log, a screen) hold text: what most waits poll for.
template <class Lines>
long CountHolding(const Lines& lines, std::string_view text) {
  return std::count_if(std::begin(lines), std::end(lines), [&](const auto& l) {
    return std::string_view(l).find(text) != std::string_view::npos;
  });
}

}  // namespace corvale::testing
