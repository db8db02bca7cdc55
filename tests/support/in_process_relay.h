// The relay library in the test's own process.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "support/net.h"

namespace corvale::testing {

// The relay library running on a thread of its own, its log kept for waits.
class InProcessRelay {
 public:
  // keepLog false: lines are dropped, for tests that make the
  // relay log without bound.
  explicit InProcessRelay(relay::Options opts = Defaults(), bool keepLog = true) {
    opts.Log = [this, keepLog](std::string_view line) {
      if (!keepLog) return;
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    auto r = relay::Relay::Start(std::move(opts));
    if (!r) {
      error_ = r.error().text();
      return;
    }
    relay_ = std::move(*r);
    thread_ = std::thread([this] { relay_->Run(); });
  }
  ~InProcessRelay() { Stop(); }
  void Stop() {
    if (relay_) relay_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  static relay::Options Defaults() {
    relay::Options o;
    o.Listen = "127.0.0.1:0";
    o.PublicHost = "127.0.0.1";
    o.Secret = "test-secret";
    o.Bind = "127.0.0.1";
    o.AllowPlaintext = true;
    return o;
  }

  bool ok() const { return relay_ != nullptr; }
  const std::string& error() const { return error_; }
  std::uint16_t Port() const { return relay_->Port(); }
  std::uint16_t MetricsPort() const { return relay_->MetricsPort(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Join() const { return relay_->PlainJoinString(); }
  std::string SecureJoin() const { return relay_->JoinString(); }

  // Waits for a log line holding text; true when one came within limit.
  bool WaitLog(const std::string& text, Ms limit = 5000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountHolding(lines_, text) > 0; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::unique_ptr<relay::Relay> relay_;
  std::thread thread_;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace corvale::testing
