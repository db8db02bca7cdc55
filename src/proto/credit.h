// Per-connection credit of the flow-control extension (docs/protocol.md), one
// object per direction, the same rules on both ends. Plain counting: the
// forwarding code decides what to do with the answers (stop reading a socket,
// send TcpAck, reset the connection).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace corvale::proto {

// Bytes we send: never more than the peer's window unacknowledged.
class SendCredit {
 public:
  explicit SendCredit(std::uint32_t window) : window_(window) {}
  // How many bytes may be sent now; 0 means stop reading the socket.
  std::size_t Available() const { return window_ - inFlight_; }
  // n bytes went out as TcpData (never more than Available()).
  void Spend(std::size_t n) { inFlight_ += std::min(n, Available()); }
  // False when the peer acknowledges more than was in flight: a protocol
  // error, and nothing changes.
  bool Ack(std::uint64_t n) {
    if (n > inFlight_) return false;
    inFlight_ -= static_cast<std::size_t>(n);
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
  explicit RecvCredit(std::uint32_t window)
      : window_(window), batch_(std::max<std::size_t>(1, window / 4)) {}
  // False when n would put more than the window in flight: a protocol error.
  bool Receive(std::size_t n) {
    if (n > window_ - outstanding_) return false;
    outstanding_ += n;
    return true;
  }
  // n received bytes were written to the local end. The bytes to acknowledge
  // now, 0 to keep gathering: once a quarter of the window has gathered, or
  // whatever has when the connection's queue ran empty (the sender may be
  // waiting for just that).
  std::uint32_t Written(std::size_t n, bool queueEmpty) {
    written_ += n;
    if (written_ == 0 || (written_ < batch_ && !queueEmpty)) return 0;
    const auto ack = static_cast<std::uint32_t>(written_);
    outstanding_ -= written_;
    written_ = 0;
    return ack;
  }

 private:
  std::size_t window_;
  std::size_t batch_;
  std::size_t outstanding_ = 0;  // received and not yet acknowledged
  std::size_t written_ = 0;      // of those, written and not yet acknowledged
};

}  // namespace corvale::proto
