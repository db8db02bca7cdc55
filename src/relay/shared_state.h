// Internal: the relay's roles, one coroutine-driven object and one header each.
// The shared state knows the live agents; an agent session (session.h) owns
// its tunnels (tunnel.h) and the public connections that arrived on them
// (conn.h); every piece runs on the one io thread, so nothing here is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio.hpp>

#include "net/doorbell.h"
#include "proto/noise.h"
#include "relay/log.h"
#include "relay/relay.h"

namespace corvale::relay {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// "ip:port", or "[ipv6]:port"; an IPv4 address mapped into IPv6 is shown as IPv4.
std::string PeerText(const asio::ip::address& addr, std::uint16_t port);

// "45 s" / "300 ms"
std::string FormatDuration(std::chrono::milliseconds d);

class AgentSession;

class SharedState {
 public:
  SharedState(Options opts, std::string publicHost)
      : opts(std::move(opts)), publicHost(std::move(publicHost)), log(this->opts.Log) {}

  const Options opts;
  const std::string publicHost;
  Logger log;
  asio::ip::address bindAddr;       // public ports
  proto::noise::KeyPair staticKey;  // the encrypted link's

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

}  // namespace corvale::relay
