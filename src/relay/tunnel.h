// Internal: an agent session's public ports, one object per tunnel.
#pragma once

#include <list>
#include <map>
#include <span>
#include <unordered_map>

#include "relay/shared_state.h"

namespace corvale::relay {

// Public TCP connections of one tunnel. One source address holds at most
// MaxConnsPerAddress of them, so a flood from one address cannot take the
// slots of the other players; refusals are logged once per burst.
class TcpTunnel : public std::enable_shared_from_this<TcpTunnel> {
 public:
  TcpTunnel(std::shared_ptr<AgentSession> s, std::uint32_t tid, tcp::acceptor acc,
            TunnelSeries series)
      : s_(std::move(s)),
        tid_(tid),
        acc_(std::move(acc)),
        series_(std::move(series)),
        open_(series_.OpenTunnel()),
        refusalTimer_(acc_.get_executor()) {}
  void Start();
  void Close();
  std::uint16_t Port() const;  // 0 once closed

 private:
  asio::awaitable<void> acceptLoop();
  // Announces an accepted connection to the agent, or refuses it.
  void admit(tcp::socket sock);
  void refuse(tcp::socket& sock, const std::string& addr);
  asio::awaitable<void> reportRefusals();

  std::shared_ptr<AgentSession> s_;
  std::uint32_t tid_;
  tcp::acceptor acc_;
  TunnelSeries series_;
  Held open_;  // counted open until closed
  bool closed_ = false;
  std::unordered_map<std::string, std::size_t> perAddress_;  // open connections
  // Refusals since the first one logged, per address; the timer reports the rest.
  std::map<std::string, std::size_t> refused_;
  asio::steady_timer refusalTimer_;
};

class UdpTunnel : public std::enable_shared_from_this<UdpTunnel> {
 public:
  UdpTunnel(std::shared_ptr<AgentSession> s, std::uint32_t tid, udp::socket sock,
            TunnelSeries series)
      : s_(std::move(s)),
        tid_(tid),
        sock_(std::move(sock)),
        series_(std::move(series)),
        open_(series_.OpenTunnel()),
        idleTimer_(sock_.get_executor()) {}
  void Start();
  void Close();
  std::uint16_t Port() const;  // 0 once closed
  // Sends a datagram to a peer that has written to this port before; others are dropped.
  void SendTo(const std::string& peer, std::span<const std::uint8_t> data);

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> expireIdle();
  // Marks the peer as just heard from or written to; a new one may push out
  // the peer unused for longest.
  void touch(const std::string& text, const udp::endpoint& ep);

  struct Peer {
    udp::endpoint ep;
    Clock::time_point lastUsed;
    std::list<std::string>::iterator pos;
  };
  bool closed_ = false;
  std::shared_ptr<AgentSession> s_;
  std::uint32_t tid_;
  udp::socket sock_;
  TunnelSeries series_;
  Held open_;  // counted open until closed
  std::unordered_map<std::string, Peer> peers_;
  std::list<std::string> recent_;  // most recently used first
  asio::steady_timer idleTimer_;
};

// Opens a public TCP listener or UDP socket on port (0: any free port of the
// range) for the agent who; a port kept for another agent counts as in use.
// The error text is the reason given to the agent.
Result<tcp::acceptor> BindTcp(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port,
                              const AgentKey& who);
Result<udp::socket> BindUdp(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port,
                            const AgentKey& who);

}  // namespace corvale::relay
