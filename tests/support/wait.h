// Polling for a condition that offers no event to await, within a limit.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvale::testing {

// Polls cond until it holds or the time is up; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvale::testing
