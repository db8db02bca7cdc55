#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "common/watermark.h"
#include "net/doorbell.h"
#include "proto/credit.h"
#include "proto/proto.h"
#include "relay/shared_state.h"

namespace corvale::relay {

// Internal: one forwarded public TCP connection. Half-close follows the
// agent's rules: each side's end is passed on, and the socket closes when both
// have ended. With flow control on, each direction keeps to its window:
// reading the public socket pauses while the agent's credit is spent, and
// what the public client takes is acknowledged to the agent.
class PublicConn : public std::enable_shared_from_this<PublicConn> {
 public:
  PublicConn(std::shared_ptr<AgentSession> s, std::uint64_t id, std::uint32_t tid, tcp::socket sock,
             TunnelSeries series);
  void Start();
  std::uint64_t Id() const { return id_; }
  std::uint32_t Tid() const { return tid_; }

  void FromAgent(proto::Bytes data);
  void AgentClosed();
  // The agent acknowledged n bytes (flow control on).
  void Acked(std::uint64_t n);
  // The agent's session ended abnormally: unless the agent had already ended
  // its side (then what it sent is still delivered), the public client gets a
  // reset, so a truncated transfer never looks complete. True when it reset.
  bool SessionEnded();
  // Called once when the connection is finished (the tunnel's per-address count).
  void OnFinish(std::function<void()> f) { onFinish_ = std::move(f); }
  // Closes the socket; tellAgent sends TcpClose unless one was sent already.
  // reset closes with a TCP reset instead of an orderly end.
  void Finish(bool tellAgent, const std::string& why, bool reset = false);
  bool Finished() const { return finished_; }

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void sendCloseOnce();
  // n bytes from the agent reached the public socket.
  void written(std::size_t n);

  std::shared_ptr<AgentSession> s_;
  std::uint64_t id_;
  std::uint32_t tid_;
  tcp::socket sock_;
  TunnelSeries series_;
  Held open_;  // counted open until finished
  // What the agent sent and the public socket has not taken yet: each
  // frame's decoded bytes as they are, not copied again; the first
  // writing_ of them are in the current write.
  std::vector<proto::Bytes> pending_;
  std::size_t writing_ = 0;
  Watermark buffered_;                       // the bytes in pending_
  GaugeShare bufferedShare_;                 // the same in the relay-wide gauge
  std::optional<proto::SendCredit> credit_;  // set when the agent turned flow control on
  std::optional<proto::RecvCredit> acks_;
  net::Doorbell wake_;
  net::Doorbell creditBack_;
  asio::steady_timer linger_;
  bool agentClosed_ = false;
  bool publicEnded_ = false;
  bool sentDone_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
  std::function<void()> onFinish_;
};

}  // namespace corvale::relay
