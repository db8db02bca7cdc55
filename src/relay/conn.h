#pragma once

#include <span>

#include "common/watermark.h"
#include "proto/proto.h"
#include "relay/shared_state.h"

namespace corvale::relay {

// Internal: one forwarded public TCP connection. Half-close follows the
// agent's rules: each side's end is passed on, and the socket closes when both
// have ended.
class PublicConn : public std::enable_shared_from_this<PublicConn> {
 public:
  PublicConn(std::shared_ptr<AgentSession> s, std::uint64_t id, std::uint32_t tid,
             tcp::socket sock);
  void Start();
  std::uint64_t Id() const { return id_; }
  std::uint32_t Tid() const { return tid_; }

  void FromAgent(std::span<const std::uint8_t> data);
  void AgentClosed();
  // Closes the socket; tellAgent sends TcpClose unless one was sent already.
  // reset closes with a TCP reset instead of an orderly end.
  void Finish(bool tellAgent, const std::string& why, bool reset = false);
  bool Finished() const { return finished_; }
  // More than ConnBufferLimit from the agent is waiting for the public client.
  bool Behind() const { return buffered_.AboveHigh(); }

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void sendCloseOnce();

  std::shared_ptr<AgentSession> s_;
  std::uint64_t id_;
  std::uint32_t tid_;
  tcp::socket sock_;
  proto::Bytes pending_;
  proto::Bytes writing_;
  Watermark buffered_;  // pending_ and writing_
  net::Doorbell wake_;
  asio::steady_timer linger_;
  bool agentClosed_ = false;
  bool publicEnded_ = false;
  bool sentDone_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
};

}  // namespace corvale::relay
