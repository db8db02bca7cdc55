// Internal: the relay's roles, one coroutine-driven object each. The shared
// state knows the live agents; an agent session owns its tunnels and the public
// connections that arrived on them; every piece runs on the one io thread, so
// nothing here is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "net/doorbell.h"
#include "proto/proto.h"
#include "relay/log.h"
#include "relay/relay.h"

namespace corvale::relay {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// "ip:port", or "[ipv6]:port"; an IPv4 address mapped into IPv6 is shown as IPv4.
std::string PeerText(const asio::ip::address& addr, std::uint16_t port);

class AgentSession;

class SharedState {
 public:
  SharedState(Options opts, std::string publicHost)
      : opts(std::move(opts)), publicHost(std::move(publicHost)), log(this->opts.Log) {}

  const Options opts;
  const std::string publicHost;
  Logger log;
  asio::ip::address bindAddr;  // public ports
  bool bindAll = true;

  std::uint64_t NextConnId() { return ++lastConn_; }

  // Makes s the live session of its name; a session already live under that
  // name is closed first, so its ports are free when this one asks for them.
  void Register(const std::shared_ptr<AgentSession>& s);
  void Unregister(const AgentSession* s);
  std::size_t Agents() const { return agents_; }
  std::size_t conns = 0;  // public TCP connections open, relay-wide

 private:
  std::uint64_t lastConn_ = 0;  // ids are never reused while the relay runs
  std::size_t agents_ = 0;
  std::map<std::string, std::weak_ptr<AgentSession>> byName_;
};

class PublicConn;
class TcpTunnel;
class UdpTunnel;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(SharedState& st, tcp::socket sock);
  void Start();
  // Frees the session's ports and connections at once; idempotent.
  void Close(const std::string& reason);
  bool Closed() const { return closed_; }

  SharedState& state() { return st_; }
  const std::string& Name() const { return name_; }
  const std::string& Label() const { return label_; }

  // Appends one frame for the agent without waiting.
  void Send(const proto::ServerMsg& m);
  // Waits until the outbound queue has room; false once the session is closed.
  asio::awaitable<bool> WaitForRoom();
  bool Full() const { return out_.size() >= st_.opts.OutboundLimit; }
  // Scratch space for one chunk read from a public socket and framed at once.
  proto::Bytes& Scratch() { return scratch_; }
  // c has more than ConnBufferLimit waiting: reading from the agent pauses
  // until it drains (at most StallLimit). Drained ends the pause.
  void Stalled(const std::shared_ptr<PublicConn>& c) { stalled_ = c; }
  void Drained(const PublicConn* c) {
    if (stalled_.get() == c) drained_.Ring();
  }

  void AddConn(const std::shared_ptr<PublicConn>& c);
  void RemoveConn(std::uint64_t id);

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchdog();
  asio::awaitable<void> helloDeadline();
  asio::awaitable<void> waitStalled();
  void handle(proto::ClientMsg& m);
  void handleHello(const proto::Hello& h);
  void openTunnel(const proto::OpenTunnel& o);
  void closeTunnel(std::uint32_t tid);
  // Sends what is queued, then closes.
  void closeAfterFlush(const std::string& reason);

  SharedState& st_;
  tcp::socket sock_;
  std::string peer_;
  std::string name_;
  std::string label_;  // name and address, printable, for log lines
  bool authed_ = false;
  bool registered_ = false;
  bool closed_ = false;
  bool draining_ = false;
  std::string drainReason_;
  Clock::time_point lastHeard_;

  proto::Bytes out_;      // frames waiting for the writer
  proto::Bytes writing_;  // frames being written
  net::Doorbell outReady_;
  net::Doorbell room_;
  net::Doorbell drained_;
  asio::steady_timer helloTimer_;
  asio::steady_timer pingTimer_;
  bool overflowing_ = false;
  std::shared_ptr<PublicConn> stalled_;
  proto::Bytes scratch_;

  std::map<std::uint32_t, std::shared_ptr<TcpTunnel>> tcp_;
  std::map<std::uint32_t, std::shared_ptr<UdpTunnel>> udp_;
  std::unordered_map<std::uint64_t, std::shared_ptr<PublicConn>> conns_;
};

// One forwarded public TCP connection. Half-close follows the agent's rules:
// each side's end is passed on, and the socket closes when both have ended.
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
  // Bytes from the agent not yet written to the public client.
  std::size_t Waiting() const { return pending_.size() + writing_.size(); }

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
  net::Doorbell wake_;
  asio::steady_timer linger_;
  bool agentClosed_ = false;
  bool publicEnded_ = false;
  bool sentDone_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
};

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
Result<tcp::acceptor> BindTcp(SharedState& st, const asio::any_io_executor& ex,
                              std::uint16_t port);
Result<udp::socket> BindUdp(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port);

// "45 s" / "300 ms"
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace corvale::relay
