// Internal: per-connection credit, for a session whose agent turned flow
// control on. Each direction of a connection has a window: the sender keeps
// no more than it unacknowledged, the receiver acknowledges bytes once its
// writer has handed them on. Plain counters, no I/O, so the rules can be
// tested on their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace corvale::relay {

// The sending side: bytes framed as TcpData and not yet acknowledged.
class SendCredit {
 public:
  explicit SendCredit(std::uint32_t window) : window_(window) {}

  // How many more bytes may be sent now; 0 means stop reading the socket.
  std::size_t Available() const { return window_ - inFlight_; }
  void Sent(std::size_t n) { inFlight_ += std::min<std::size_t>(n, Available()); }
  // False when the peer acknowledges more than was in flight: a protocol error.
  bool Acked(std::uint64_t n) {
    if (n > inFlight_) return false;
    inFlight_ -= static_cast<std::size_t>(n);
    return true;
  }
  std::size_t InFlight() const { return inFlight_; }

 private:
  std::size_t window_;
  std::size_t inFlight_ = 0;
};

// The receiving side: bytes taken in, bytes handed on, bytes acknowledged.
class AckBatcher {
 public:
  explicit AckBatcher(std::uint32_t window)
      : window_(window), batch_(std::max<std::size_t>(1, window / 4)) {}

  // False when n would put more than the window in flight: a protocol error.
  bool Received(std::size_t n) {
    if (n > window_ - unacked_) return false;
    unacked_ += n;
    return true;
  }
  // n received bytes were written to the local end; returns the bytes to
  // acknowledge now (0: keep gathering). A drained queue acknowledges what
  // it has, so a small exchange is never left waiting for a quarter window.
  std::size_t Written(std::size_t n, bool queueEmpty) {
    written_ += n;
    if (written_ == 0 || (written_ < batch_ && !queueEmpty)) return 0;
    const std::size_t ack = written_;
    written_ = 0;
    unacked_ -= ack;
    return ack;
  }

 private:
  std::size_t window_;
  std::size_t batch_;
  std::size_t unacked_ = 0;  // received and not yet acknowledged, written or not
  std::size_t written_ = 0;  // of those, written and waiting to be acknowledged
};

}  // namespace corvale::relay
