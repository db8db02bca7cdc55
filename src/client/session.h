// Internal: the established relay session, shared by its units: the relay
// connection tasks and the event loop (session.cpp), TCP forwarding
// (tcp_forward.cpp) and UDP forwarding (udp_forward.cpp). All of it lives on
// the io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/steady_timer.hpp>

#include "client/core.h"
#include "common/watermark.h"
#include "net/queue.h"
#include "proto/credit.h"

namespace corvale::client::detail {

using net::UdpSocket;
using OutQueue = net::Queue<proto::ClientMsg>;

inline std::string num(std::uint64_t v) {
  return std::to_string(v);
}

proto::ClientMsg tcpCloseMsg(std::uint64_t conn);

// Bytes held on behalf of a session against a cap, and a bell rung whenever
// some are freed. One item always fits, however large.
struct Budget {
  Budget(const asio::any_io_executor& ex, std::size_t cap) : cap(cap), room(ex) {}
  bool Fits(std::size_t n) const { return used == 0 || used + n <= cap; }
  void Hold(std::size_t n) { used += n; }
  void Free(std::size_t n) {
    used -= n;
    room.Ring();
  }
  const std::size_t cap;
  std::size_t used = 0;
  net::Doorbell room;
};

// One forwarded TCP connection. The forwarding task owns the socket's life;
// the event loop may reset it. Relay bytes for it wait in its own queue, so
// a slow service holds up nothing else; they count against the session's
// budget until written.
struct TcpLink {
  TcpLink(const asio::any_io_executor& ex, std::uint64_t id, std::uint32_t tid,
          std::shared_ptr<Watermark> budget, std::optional<std::uint32_t> relayWindow,
          std::shared_ptr<TunnelCounters> counters)
      : conn(id),
        tid(tid),
        counters(counters ? std::move(counters) : std::make_shared<TunnelCounters>()),
        open(this->counters),
        chunks(ex, std::numeric_limits<std::size_t>::max()),
        sock(std::make_shared<TcpSocket>(ex)),
        budget(std::move(budget)),
        credit(ex) {
    if (relayWindow) {
      send.emplace(*relayWindow);
      recv.emplace(kFlowWindow);
    }
  }
  ~TcpLink() { Freed(queued); }
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  void Queued(std::size_t n) {
    queued += n;
    budget->Add(n);
  }
  void Freed(std::size_t n) {
    queued -= n;
    budget->Drain(n);
  }
  // Flow control is on for this connection (its send credit ends early when
  // the relay closes its side; what the relay sends stays under credit).
  bool flow() const { return recv.has_value(); }

  std::uint64_t conn;
  std::uint32_t tid;
  std::shared_ptr<TunnelCounters> counters;
  OpenMark open;                    // ended when the forwarding task ends or the link is reset
  net::Queue<proto::Bytes> chunks;  // bounded by bytes, not items
  std::shared_ptr<TcpSocket> sock;
  std::shared_ptr<Watermark> budget;
  std::size_t queued = 0;
  // With flow control: what we may still send, what we owe the relay, and a
  // bell rung when credit comes back (or the link is reset).
  std::optional<proto::SendCredit> send;
  std::optional<proto::RecvCredit> recv;
  net::Doorbell credit;
  bool aborted = false;   // reset: the relay is told by whoever reset it
  bool finished = false;  // the forwarding task has ended
};

// A local UDP socket for one public peer of a tunnel.
struct UdpPeer {
  std::shared_ptr<UdpSocket> sock;
  std::chrono::steady_clock::time_point last;  // the latest datagram either way
  std::shared_ptr<TunnelCounters> counters;
  OpenMark open;  // until the peer is dropped and its reader has ended
};

struct Session {
  Session(const asio::any_io_executor& ex, std::optional<std::uint32_t> relayWindow)
      : out(std::make_shared<OutQueue>(ex, kOutCapacity)),
        in(ex, kInCapacity),
        inBytes(ex, kInBytes),
        errs(ex, kErrCapacity),
        bell(ex),
        budget(std::make_shared<Watermark>(
            Watermark::Levels{.high = kMaxQueuedBytes, .low = kMaxQueuedBytes},
            Watermark::Callbacks{})),
        relayWindow(relayWindow),
        udpSweep(ex) {
    in.SetBell(&bell);
    errs.SetBell(&bell);
  }
  std::shared_ptr<OutQueue> out;
  struct Inbound {
    proto::ServerMsg msg;
    std::size_t bytes;  // its frame's size
  };
  net::Queue<Inbound> in;
  Budget inBytes;  // frames in `in`
  net::Queue<Error> errs;
  net::Doorbell bell;
  std::unordered_map<std::uint64_t, std::shared_ptr<TcpLink>> tcpLocal;
  // Connections refused in the current burst, per tunnel (logged at its
  // start and end, not once each).
  std::map<std::uint32_t, std::size_t> refused;
  std::map<std::pair<std::uint32_t, std::string>, std::shared_ptr<UdpPeer>> udpSessions;
  std::map<std::uint32_t, std::size_t> udpPeers;  // peers per tunnel
  std::shared_ptr<Watermark> budget;              // relay bytes held for local writers
  // The relay's window when flow control is on for this session.
  std::optional<std::uint32_t> relayWindow;
  asio::steady_timer udpSweep;  // closes idle UDP peers
};

// TCP forwarding: the relay's NewTcpConn, TcpData and TcpClose.
awaitable<void> handleNewTcp(Core& c, Session& s, const proto::NewTcpConn& n);
awaitable<void> handleTcpData(Core& c, Session& s, proto::TcpData& d);
void handleTcpClose(Session& s, const proto::TcpClose& m);
awaitable<void> handleTcpAck(Core& c, Session& s, const proto::TcpAck& a);
// Resets a connection on the agent's side: RST toward the local service; the
// relay is not told (the caller does that when the session still runs).
void abortLink(TcpLink& link);

// UDP forwarding: a datagram from the relay, to the tunnel's local service.
void handleUdpData(Core& c, Session& s, proto::UdpData& d);
// Closes the UDP peers idle for longer than the limit, until the session ends.
awaitable<void> sweepUdpPeers(std::shared_ptr<Session> s);

}  // namespace corvale::client::detail
