// Internal: the relay's roles, one coroutine-driven object and one header each.
// The shared state knows the live agents; an agent session (session.h) owns
// its tunnels (tunnel.h) and the public connections that arrived on them
// (conn.h). The relay runs several event loops, one thread each; a session and
// everything it owns live on one of them and take no locks. Only what is
// shared here is reached from every thread: constant after start, atomic, or
// behind a short lock of its own (the registry below, Logger, Admission).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "common/error.h"
#include "common/watermark.h"
#include "net/doorbell.h"
#include "proto/noise.h"
#include "relay/admission.h"
#include "relay/log.h"
#include "relay/metrics.h"
#include "relay/relay.h"

namespace corvale::relay {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// "ip:port", or "[ipv6]:port"; an IPv4 address mapped into IPv6 is shown as IPv4.
std::string PeerText(const asio::ip::address& addr, std::uint16_t port);

// Who a connection counts against in the relay's per-source limits: the
// address, or for IPv6 its /64 (one machine usually holds a whole /64).
std::string SourceOf(const asio::ip::address& addr);

// "45 s" / "300 ms"
std::string FormatDuration(std::chrono::milliseconds d);

class AgentSession;

// Who an agent is across its connections: its name and instance id.
using AgentKey = std::pair<std::string, std::string>;

// A public port; TCP and UDP ports are counted apart.
struct PublicPort {
  bool udp = false;
  std::uint16_t port = 0;
  auto operator<=>(const PublicPort&) const = default;
};
std::string PortText(PublicPort p);  // "25565/tcp"

class SharedState {
 public:
  SharedState(Options opts, std::string publicHost);

  const Options opts;
  const std::string publicHost;  // in TunnelOk: where tunnels listen
  Logger log;
  Metrics metrics;
  Admission admission;
  // Runs when the last connection of a wave of strangers is gone.
  std::function<void()> onQuiet;
  // Runs on the session's thread when an authenticated agent has left.
  std::function<void()> onAgentLeft;
  asio::ip::address bindAddr;       // public ports
  proto::noise::KeyPair staticKey;  // the encrypted link's

  std::uint64_t NextConnId() { return lastConn_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Makes s the live session of its name and instance id. A session already
  // live under both is returned: the caller closes it on that session's own
  // thread, and waits for that before the agent may ask for its ports again.
  // Agents without an id (plaintext) that keep replacing each other under one
  // name are refused: the error is the reason to give.
  Result<std::shared_ptr<AgentSession>> Register(const std::shared_ptr<AgentSession>& s);
  void Unregister(const AgentSession* s);
  std::size_t Agents() const { return agents_.load(std::memory_order_relaxed); }
  std::atomic<std::size_t> conns{0};  // public TCP connections open, relay-wide

  // The ports of an agent that left stay its own for opts.Grace: another
  // agent is refused them as if they were in use, and port 0 never picks
  // them. ex runs the expiry.
  void KeepPorts(const AgentKey& owner, const std::vector<PublicPort>& ports,
                 const asio::any_io_executor& ex);
  // Whether port is kept for an agent other than who.
  bool HeldForOther(PublicPort port, const AgentKey& who);
  // who has bound a port: a reservation of it for who is spent.
  void Claimed(PublicPort port, const AgentKey& who);

 private:
  struct Kept {
    AgentKey owner;
    Clock::time_point until;
  };
  // Drops the reservations that ended by now.
  void expireKept(Clock::time_point now);
  // Makes room under the bound, dropping the reservations that end soonest.
  void dropSoonestKept();
  asio::awaitable<void> expiry();

  std::atomic<std::uint64_t> lastConn_{0};  // ids are never reused while the relay runs
  std::atomic<std::size_t> agents_{0};
  std::mutex mu_;  // live_, takeovers_ and the kept ports
  // (name, instance id)
  std::map<std::pair<std::string, std::string>, std::weak_ptr<AgentSession>> live_;
  // When a name without an instance id last replaced a live session.
  std::map<std::string, std::deque<Clock::time_point>> takeovers_;
  std::map<PublicPort, Kept> kept_;
  Watermark keptCount_;    // above opts.MaxKeptPorts the soonest to end go first
  bool expiring_ = false;  // the expiry coroutine runs
};

}  // namespace corvale::relay
