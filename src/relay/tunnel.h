// Internal: an agent session's public ports, one object per tunnel.
#pragma once

#include <deque>
#include <span>
#include <unordered_map>

#include "relay/shared_state.h"

namespace corvale::relay {

class TcpTunnel : public std::enable_shared_from_this<TcpTunnel> {
 public:
  TcpTunnel(std::shared_ptr<AgentSession> s, std::uint32_t tid, tcp::acceptor acc)
      : s_(std::move(s)), tid_(tid), acc_(std::move(acc)) {}
  void Start();
  void Close();

 private:
  asio::awaitable<void> acceptLoop();
  std::shared_ptr<AgentSession> s_;
  std::uint32_t tid_;
  tcp::acceptor acc_;
  bool closed_ = false;
};

class UdpTunnel : public std::enable_shared_from_this<UdpTunnel> {
 public:
  UdpTunnel(std::shared_ptr<AgentSession> s, std::uint32_t tid, udp::socket sock)
      : s_(std::move(s)), tid_(tid), sock_(std::move(sock)) {}
  void Start();
  void Close();
  // Sends a datagram to a peer that has written to this port before; others are dropped.
  void SendTo(const std::string& peer, std::span<const std::uint8_t> data);

 private:
  asio::awaitable<void> readLoop();
  void remember(const std::string& text, const udp::endpoint& ep);

  static constexpr std::size_t kMaxPeers = 4096;
  bool closed_ = false;
  std::shared_ptr<AgentSession> s_;
  std::uint32_t tid_;
  udp::socket sock_;
  std::unordered_map<std::string, udp::endpoint> peers_;
  std::deque<std::string> peerOrder_;  // oldest first, for eviction
};

// Opens a public TCP listener or UDP socket on port (0: any free port of the
// range). The error text is the reason given to the agent.
Result<tcp::acceptor> BindTcp(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port);
Result<udp::socket> BindUdp(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port);

}  // namespace corvale::relay
