// Internal: the established relay session, shared by its units: the relay
// connection tasks and the event loop (session.cpp), TCP forwarding
// (tcp_forward.cpp) and UDP forwarding (udp_forward.cpp). All of it lives on
// the io thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "client/core.h"
#include "net/queue.h"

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
// the event loop may abort it when the local service falls behind.
struct TcpLink {
  TcpLink(const asio::any_io_executor& ex, std::uint64_t id, std::shared_ptr<Budget> budget)
      : conn(id),
        chunks(ex, kConnCapacity),
        sock(std::make_shared<TcpSocket>(ex)),
        budget(std::move(budget)) {}
  ~TcpLink() { Freed(queued); }
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  // Byte accounting of the chunks queued or being written, also kept in the
  // session's budget.
  void Queued(std::size_t n) {
    queued += n;
    budget->Hold(n);
  }
  void Freed(std::size_t n) {
    queued -= n;
    budget->Free(n);
  }

  std::uint64_t conn;
  net::Queue<proto::Bytes> chunks;
  std::shared_ptr<TcpSocket> sock;
  std::shared_ptr<Budget> budget;
  std::size_t queued = 0;
  bool aborted = false;   // reset by the event loop: the relay was told already
  bool finished = false;  // the forwarding task has ended
};

struct Session {
  explicit Session(const asio::any_io_executor& ex)
      : out(std::make_shared<OutQueue>(ex, kOutCapacity)),
        in(ex, kInCapacity),
        inBytes(ex, kInBytes),
        errs(ex, kErrCapacity),
        bell(ex),
        budget(std::make_shared<Budget>(ex, kMaxQueuedBytes)) {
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
  std::map<std::pair<std::uint32_t, std::string>, std::shared_ptr<UdpSocket>> udpSessions;
  std::map<std::uint32_t, std::deque<std::string>> udpPeers;  // per tunnel, oldest first
  std::shared_ptr<Budget> budget;                             // relay bytes held for local writers
  std::shared_ptr<TcpLink> stalled;  // the connection the event loop waits on for room
};

// TCP forwarding: the relay's NewTcpConn, TcpData and TcpClose.
awaitable<void> handleNewTcp(Core& c, Session& s, const proto::NewTcpConn& n);
awaitable<void> handleTcpData(Core& c, Session& s, proto::TcpData& d);
void handleTcpClose(Session& s, const proto::TcpClose& m);

// UDP forwarding: a datagram from the relay, to the tunnel's local service.
void handleUdpData(Core& c, Session& s, proto::UdpData& d);

}  // namespace corvale::client::detail
