// Runs onExpiry once when limit passes, unless disarmed first. A late expiry
// never acts: the handler checks a flag that outlives this object.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace corvale::net {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry)
      : timer_(ex, limit) {
    timer_.async_wait([state = state_, f = std::move(onExpiry)](const asio::error_code& ec) {
      if (ec || state->disarmed) return;
      state->passed = true;
      f();
    });
  }
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Disarm() {
    state_->disarmed = true;
    timer_.cancel();
  }
  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool disarmed = false;
    bool passed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

}  // namespace corvale::net
