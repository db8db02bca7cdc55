// Per-connection credit of the flow-control extension, one object per
// direction. Pure counting: the forwarding tasks decide what to do with the
// answers (stop reading, send TcpAck, reset the connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvale::client::detail {

// The agent's own window: what a connection may have in flight from the
// relay before we acknowledge. Chosen with bench/run's bulk cases.
inline constexpr std::uint32_t kFlowWindow = 1u << 20;

// Bytes we send: never more than the peer's window unacknowledged.
class SendCredit {
 public:
  explicit SendCredit(std::uint32_t window) : window_(window) {}
  // How many bytes may be sent now.
  std::size_t Available() const { return window_ - inFlight_; }
  void Spend(std::size_t n) { inFlight_ += n; }
  // False when the peer acknowledges more than it was sent: a protocol error.
  bool Ack(std::uint32_t n) {
    if (n > inFlight_) return false;
    inFlight_ -= n;
    return true;
  }
  std::size_t InFlight() const { return inFlight_; }

 private:
  std::size_t window_;
  std::size_t inFlight_ = 0;
};

// Bytes we receive: the peer may have at most our window unacknowledged; we
// acknowledge as the local writer hands bytes on, in batches.
class RecvCredit {
 public:
  explicit RecvCredit(std::uint32_t window) : window_(window) {}
  // False when the peer sent beyond the window: a protocol error.
  bool Receive(std::size_t n) {
    if (n > window_ - outstanding_) return false;
    outstanding_ += n;
    return true;
  }
  // n bytes were written to the local end. The bytes to acknowledge now:
  // once a quarter of the window has gathered, or whatever has when the
  // connection's queue ran empty (the sender may be waiting for just that).
  std::optional<std::uint32_t> Written(std::size_t n, bool queueEmpty) {
    unacked_ += n;
    if (unacked_ == 0 || (!queueEmpty && unacked_ < window_ / 4)) return std::nullopt;
    const auto ack = static_cast<std::uint32_t>(unacked_);
    outstanding_ -= unacked_;
    unacked_ = 0;
    return ack;
  }

 private:
  std::size_t window_;
  std::size_t outstanding_ = 0;  // received and not yet acknowledged
  std::size_t unacked_ = 0;      // of those, written and not yet acknowledged
};

}  // namespace corvale::client::detail
