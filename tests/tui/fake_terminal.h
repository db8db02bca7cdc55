// An in-memory terminal for driving the program loop from a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "tui/terminal.h"

namespace corvale::tui::testing {

// One mutex guards every field. Each change that Wait or WaitOutput may be blocked on notifies
// cv_, so the program loop thread (Wait, Read, Write) and the test thread (Type, Resize, Signal,
// WaitOutput) can run together.
class FakeTerminal final : public Terminal {
 public:
  explicit FakeTerminal(TermSize size = {40, 10}) : size_(size) {}

  Status Open(std::string_view restore) override {
    std::lock_guard lock(mu_);
    ++opens_;
    emergency_ = std::string(restore);
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    cv_.notify_all();
  }
  Result<TermSize> Size() override {
    std::lock_guard lock(mu_);
    return size_;
  }
  // A negative timeout waits with no limit. Pending event bits are returned and cleared, and
  // kWaitInput is added while typed bytes remain unread. Those bytes are consumed only by Read, so
  // a Wait before the Read reports them again. A timeout with nothing pending returns 0.
  unsigned Wait(int timeout_ms) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return events_ != 0 || !input_.empty(); };
    if (timeout_ms < 0) {
      cv_.wait(lock, ready);
    } else {
      cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }
    unsigned ev = events_;
    events_ = 0;
    if (!input_.empty()) ev |= kWaitInput;
    return ev;
  }
  Result<std::string> Read() override {
    std::lock_guard lock(mu_);
    // Hands over everything typed since the last Read and leaves the buffer empty.
    return std::exchange(input_, {});
  }
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    output_ += bytes;
    cv_.notify_all();
    return {};
  }
  void Wake() override { Raise(kWaitWake); }

  // Test side.
  void Type(std::string_view bytes) {
    std::lock_guard lock(mu_);
    input_ += bytes;
    cv_.notify_all();
  }
  void Resize(int w, int h) {
    {
      std::lock_guard lock(mu_);
      size_ = {w, h};
    }
    Raise(kWaitResize);
  }
  void Signal() { Raise(kWaitSignal); }

  // Waits until pred(output so far) holds; false after `limit`.
  bool WaitOutput(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // The predicate sees all output written since construction, not just new output, so text
    // written before the call also matches.
    return cv_.wait_for(lock, limit, [&] { return pred(output_); });
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return WaitOutput([&](const std::string& o) { return o.find(needle) != std::string::npos; },
                      limit);
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  // Bits are ORed, so several raises before one Wait come back together in a single return value.
  void Raise(unsigned ev) {
    std::lock_guard lock(mu_);
    events_ |= ev;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TermSize size_;
  std::string input_;
  std::string output_;
  std::string emergency_;
  unsigned events_ = 0;
  int opens_ = 0;
  int closes_ = 0;
};

}  // namespace corvale::tui::testing
