// Wakes every coroutine waiting on it. A ring with nobody waiting is lost, so
// a waiter checks its condition first and waits only when it does not hold;
// on one thread nothing can slip in between, and a wake-up never needs to
// carry anything.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "net/token.h"

namespace corvale::net {

class Doorbell {
 public:
  explicit Doorbell(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  void Ring() { timer_.cancel(); }

  asio::awaitable<void> Wait() { co_await timer_.async_wait(use_tuple); }

 private:
  asio::steady_timer timer_;
};

}  // namespace corvale::net
