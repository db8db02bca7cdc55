// The established relay session: reader and writer tasks, the event loop,
// inbound dispatch, and TCP and UDP forwarding to local services.
#include <cstdio>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/core.h"

namespace corvale::client::detail {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using udp = asio::ip::udp;
using OutQueue = Queue<proto::ClientMsg>;

std::string num(std::uint64_t v) { return std::to_string(v); }

// Chunks a local TCP connection may read in a row before others get a turn.
constexpr int kReadBurst = 16;

proto::ClientMsg tcpCloseMsg(std::uint64_t conn) {
  proto::ClientMsg m;
  m.TcpClose.emplace();
  m.TcpClose->Conn = conn;
  return m;
}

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
  Doorbell room;
};

// One forwarded TCP connection. The forwarding task owns the socket's life;
// the event loop may abort it when the local service falls behind.
struct TcpLink {
  TcpLink(const asio::any_io_executor& ex, std::uint64_t id, std::shared_ptr<Budget> budget)
      : conn(id), chunks(ex, kConnCapacity), sock(std::make_shared<tcp::socket>(ex)), budget(std::move(budget)) {}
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
  Queue<proto::Bytes> chunks;
  std::shared_ptr<tcp::socket> sock;
  std::shared_ptr<Budget> budget;
  std::size_t queued = 0;
  bool aborted = false;   // reset by the event loop: the relay was told already
  bool finished = false;  // the forwarding task has ended
};

// Drops the local connection hard (RST, no clean end of stream): the local
// service must not take a cut stream for a complete one.
void abortLink(TcpLink& link) {
  link.aborted = true;
  link.chunks.Close();
  asio::error_code ignored;
  if (link.sock->is_open()) {
    link.sock->set_option(asio::socket_base::linger(true, 0), ignored);
    link.sock->close(ignored);
  }
}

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
  Queue<Inbound> in;
  Budget inBytes;  // frames in `in`
  Queue<Error> errs;
  Doorbell bell;
  std::unordered_map<std::uint64_t, std::shared_ptr<TcpLink>> tcpLocal;
  std::map<std::pair<std::uint32_t, std::string>, std::shared_ptr<udp::socket>> udpSessions;
  std::map<std::uint32_t, std::deque<std::string>> udpPeers;  // per tunnel, oldest first
  std::shared_ptr<Budget> budget;  // relay bytes held for local writers
  std::shared_ptr<TcpLink> stalled;  // the connection the event loop waits on for room
};

// ---- relay connection tasks ----

awaitable<void> readerTask(std::shared_ptr<Session> s, std::shared_ptr<tcp::socket> sock,
                           std::shared_ptr<FrameReader> reader) {
  for (;;) {
    auto m = co_await reader->Next(*sock);
    if (!m.ok()) {
      s->errs.TryPut(Error(m.error()));
      s->in.Close();
      co_return;
    }
    const std::size_t n = reader->lastFrame;
    while (!s->inBytes.Fits(n) && !s->in.closed()) co_await s->inBytes.room.Wait();
    s->inBytes.Hold(n);
    // A named object, not a braced temporary inside the co_await: g++ 12
    // destroys such a temporary twice.
    Session::Inbound item{std::move(*m), n};
    if (!co_await s->in.Put(std::move(item))) co_return;  // the session is over
  }
}

awaitable<void> writerTask(std::shared_ptr<Session> s, std::shared_ptr<tcp::socket> sock) {
  std::shared_ptr<OutQueue> out = s->out;
  proto::Bytes batch;
  for (;;) {
    auto m = co_await out->Take();
    if (!m) co_return;
    // Everything already queued goes out in one write; frames keep their order.
    batch.clear();
    Status bad;
    do {
      if (Status st = proto::AppendFrame(batch, *m); !st.ok()) {
        bad = st;
        break;
      }
    } while (batch.size() < 512 * 1024 && (m = out->TryTake()));
    if (!batch.empty()) {
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(batch), as_tuple(use_awaitable));
      (void)n;
      if (ec) bad = Error(errText(ec));
    }
    if (!bad.ok()) {
      s->errs.TryPut(Error(bad.error()));
      // Nobody takes from out any more: producers must not wait on it for ever.
      out->Close();
      co_return;
    }
    if (batch.capacity() > 4 * 1024 * 1024) proto::Bytes().swap(batch);
  }
}

// ---- TCP forwarding ----

awaitable<void> localWriter(Core& c, std::shared_ptr<TcpLink> link) {
  std::vector<proto::Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    auto chunk = co_await link->chunks.Take();
    if (!chunk || link->aborted) break;
    batch.clear();
    batch.push_back(std::move(*chunk));
    while (batch.size() < 64 && (chunk = link->chunks.TryTake())) batch.push_back(std::move(*chunk));
    bufs.clear();
    std::size_t held = 0;
    for (const auto& b : batch) {
      bufs.emplace_back(asio::buffer(b));
      held += b.size();
    }
    auto [ec, n] = co_await asio::async_write(*link->sock, bufs, as_tuple(use_awaitable));
    // The chunks count against the budget until written: memory held is
    // memory spent, wherever it sits.
    batch.clear();
    link->Freed(held);
    if (ec) {
      // The local side is gone; its reader will tell the relay. Later chunks
      // for this connection are dropped rather than counted as overflow.
      link->chunks.Close();
      while ((chunk = link->chunks.TryTake())) link->Freed(chunk->size());
      co_return;
    }
    c.bytesDown.fetch_add(n, std::memory_order_relaxed);
  }
  if (!link->aborted && link->sock->is_open()) {
    asio::error_code ignored;
    link->sock->shutdown(tcp::socket::shutdown_send, ignored);
  }
}

awaitable<void> pumpLocalTcp(Core& c, std::string addr, std::shared_ptr<TcpLink> link,
                             std::shared_ptr<OutQueue> out) {
  Status dialed = co_await dialTcp(link->sock, addr, kLocalDialLimit, &link->aborted);
  if (link->aborted) {
    link->finished = true;
    co_return;
  }
  if (!dialed.ok()) {
    link->finished = true;
    link->chunks.Close();  // nothing will ever write them
    co_await out->Put(tcpCloseMsg(link->conn));
    c.log("conn " + num(link->conn) + " dial " + addr + " failed: " + dialed.error().text());
    co_return;
  }
  asio::error_code ec;
  link->sock->set_option(tcp::no_delay(true), ec);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, localWriter(c, link), asio::detached);

  // Reads go into one buffer shared by all connections of this io thread:
  // each chunk is copied out before anything else runs, and a thousand idle
  // connections do not hold 16 KiB each. The socket is read without waiting
  // while it has data, so a run of chunks reaches out together and the
  // writer sends them in one write; other connections get a turn every
  // kReadBurst chunks.
  link->sock->non_blocking(true, ec);
  thread_local std::vector<std::uint8_t> buf(kTcpReadSize);
  int burst = 0;
  for (;;) {
    asio::error_code rec;
    const std::size_t n = link->sock->read_some(asio::buffer(buf), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      burst = 0;
      auto [wec] = co_await link->sock->async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (wec || link->aborted) break;
      continue;
    }
    if (n > 0) {
      proto::ClientMsg m;
      m.TcpData.emplace();
      m.TcpData->Conn = link->conn;
      m.TcpData->Data.emplace(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      co_await out->Put(std::move(m));
      c.bytesUp.fetch_add(n, std::memory_order_relaxed);
    }
    if (rec || link->aborted) break;
    if (++burst == kReadBurst) {
      burst = 0;
      co_await asio::post(ex, use_awaitable);
      if (link->aborted) break;
    }
  }
  link->finished = true;
  if (link->aborted) co_return;
  link->chunks.Close();  // the relay is told below; its late data is moot
  co_await out->Put(tcpCloseMsg(link->conn));
  asio::error_code ignored;
  link->sock->close(ignored);
}

// ---- UDP forwarding ----

awaitable<void> udpReader(Core& c, std::shared_ptr<udp::socket> sock, std::uint32_t tid, std::string peer,
                          std::shared_ptr<OutQueue> out) {
  std::vector<std::uint8_t> buf(kUdpReadSize);
  for (;;) {
    auto [ec, n] = co_await sock->async_receive(asio::buffer(buf), as_tuple(use_awaitable));
    // A connected UDP socket reports an earlier datagram's ICMP "port
    // unreachable" on its next read: the local service was down for a
    // moment, which must not end this peer's replies for the whole session.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
    if (ec) co_return;
    proto::ClientMsg m;
    m.UdpData.emplace();
    m.UdpData->Tid = tid;
    m.UdpData->Peer = peer;
    m.UdpData->Data.emplace(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_await out->Put(std::move(m));
    c.bytesUp.fetch_add(n, std::memory_order_relaxed);
  }
}

std::shared_ptr<udp::socket> openUdp(const asio::any_io_executor& ex, const std::string& addr) {
  std::string host;
  std::string port;
  if (!splitHostPort(addr, host, port)) return nullptr;
  asio::error_code ec;
  udp::endpoint ep;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec && !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
      std::stoul(port) <= 65535) {
    ep = udp::endpoint(ip, static_cast<std::uint16_t>(std::stoul(port)));
  } else {
    udp::resolver resolver(ex);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return nullptr;
    ep = results.begin()->endpoint();
  }
  auto sock = std::make_shared<udp::socket>(ex);
  sock->open(ep.protocol(), ec);
  if (ec) return nullptr;
  sock->connect(ep, ec);
  if (ec) return nullptr;
  // The event loop writes datagrams itself and must never wait on one.
  sock->non_blocking(true, ec);
  return sock;
}

void handleInUdp(Core& c, Session& s, proto::UdpData& d) {
  auto key = std::make_pair(d.Tid, d.Peer);
  auto it = s.udpSessions.find(key);
  if (it == s.udpSessions.end()) {
    std::string local;
    {
      std::lock_guard lock(c.mu);
      for (const auto& t : c.tunnels) {
        if (t.Tid == d.Tid) {
          local = t.LocalAddr;
          break;
        }
      }
    }
    if (local.empty()) return;
    auto& peers = s.udpPeers[d.Tid];
    if (peers.size() >= kMaxUdpPeers) {
      // A flood of distinct peers must not take every descriptor: the oldest
      // session of this tunnel gives way (closing it ends its reader).
      auto old = s.udpSessions.find(std::make_pair(d.Tid, peers.front()));
      if (old != s.udpSessions.end()) {
        asio::error_code ignored;
        old->second->close(ignored);
        s.udpSessions.erase(old);
      }
      peers.pop_front();
    }
    auto sock = openUdp(c.ioc.get_executor(), local);
    if (!sock) return;
    it = s.udpSessions.emplace(key, sock).first;
    peers.push_back(d.Peer);
    asio::co_spawn(c.ioc, udpReader(c, sock, d.Tid, d.Peer, s.out), asio::detached);
  }
  static const proto::Bytes kEmpty;
  const proto::Bytes& data = d.Data ? *d.Data : kEmpty;
  asio::error_code ec;
  it->second->send(asio::buffer(data), 0, ec);
  if (!ec) c.bytesDown.fetch_add(data.size(), std::memory_order_relaxed);
}

// ---- inbound dispatch ----

// The protocol has no per-connection window, so a local service that is only
// momentarily behind (descheduled, busy) would otherwise lose its connection
// to the first burst larger than its queue. The event loop waits for room up
// to kLocalStallLimit, holding up the relay connection as any TCP relay
// would; a service still stuck after that is reset. Ok, or Full when the
// limit passed (the link is then aborted), or Closed.
awaitable<Queue<proto::Bytes>::PutResult> waitForRoom(Session& s, std::shared_ptr<TcpLink> link,
                                                     proto::Bytes chunk) {
  auto ex = co_await asio::this_coro::executor;
  Deadline limit(ex, kLocalStallLimit, [link] { abortLink(*link); });  // wakes the put below
  s.stalled = link;
  const std::size_t n = chunk.size();
  const bool ok = co_await link->chunks.Put(std::move(chunk));
  limit.Disarm();
  s.stalled.reset();
  if (ok) {
    link->Queued(n);
    co_return Queue<proto::Bytes>::PutResult::Ok;
  }
  co_return limit.passed() ? Queue<proto::Bytes>::PutResult::Full : Queue<proto::Bytes>::PutResult::Closed;
}

// Resets one forwarded connection on the agent's side: the relay is told,
// and its chunks are dropped.
awaitable<void> resetLink(Core& c, Session& s, std::shared_ptr<TcpLink> link) {
  if (auto it = s.tcpLocal.find(link->conn); it != s.tcpLocal.end() && it->second == link) s.tcpLocal.erase(it);
  abortLink(*link);
  co_await s.out->Put(tcpCloseMsg(link->conn));
  c.log("conn " + num(link->conn) + " reset: local service too slow");
}

// Waits until the session's budget has room for n more bytes (one chunk is
// always let in). Local writers free room as they write; when none has for
// kLocalStallLimit, the connection holding the most is reset, since its
// service is the one not reading. False when the session is cancelled.
awaitable<bool> waitForBudget(Core& c, Session& s, std::size_t n) {
  std::shared_ptr<Budget> budget = s.budget;
  auto ex = co_await asio::this_coro::executor;
  while (!budget->Fits(n)) {
    Deadline limit(ex, kLocalStallLimit, [budget] { budget->room.Ring(); });
    const std::size_t before = budget->used;
    while (!budget->Fits(n) && !c.cancelled && !limit.passed()) co_await budget->room.Wait();
    limit.Disarm();
    if (c.cancelled) co_return false;
    if (budget->Fits(n) || budget->used < before) continue;
    std::shared_ptr<TcpLink> fullest;
    for (const auto& [id, link] : s.tcpLocal) {
      if (!fullest || link->queued > fullest->queued) fullest = link;
    }
    if (!fullest || fullest->queued == 0) co_return true;  // held by links already gone; they free it soon
    co_await resetLink(c, s, fullest);
  }
  co_return true;
}

awaitable<void> handleNewTcp(Core& c, Session& s, const proto::NewTcpConn& n) {
  std::string local;
  bool found = false;
  {
    std::lock_guard lock(c.mu);
    for (auto& t : c.tunnels) {
      if (t.Tid == n.Tid) {
        found = true;
        local = t.LocalAddr;
        ++t.Conns;
        break;
      }
    }
  }
  if (!found || local.empty()) {
    co_await s.out->Put(tcpCloseMsg(n.Conn));
    co_return;
  }
  if (s.tcpLocal.size() >= kMaxTcpConns && !s.tcpLocal.contains(n.Conn)) {
    std::erase_if(s.tcpLocal, [](const auto& entry) { return entry.second->finished; });
    if (s.tcpLocal.size() >= kMaxTcpConns) {
      co_await s.out->Put(tcpCloseMsg(n.Conn));
      c.log("conn " + num(n.Conn) + " refused: " + num(kMaxTcpConns) + " connections open");
      co_return;
    }
  }
  c.log("conn " + num(n.Conn) + " from " + n.Peer + " \xE2\x86\x92 " + formatLocalAddr(local));
  auto link = std::make_shared<TcpLink>(c.ioc.get_executor(), n.Conn, s.budget);
  auto [it, inserted] = s.tcpLocal.try_emplace(n.Conn, link);
  if (!inserted) {
    // The relay reused a live id: it has given up the old connection, so
    // drop it without a TcpClose that would hit the new one.
    abortLink(*it->second);
    it->second = link;
  }
  asio::co_spawn(c.ioc, pumpLocalTcp(c, local, link, s.out), asio::detached);
}

awaitable<void> handleIn(Core& c, Session& s, proto::ServerMsg& m) {
  if (m.TunnelOk) {
    const auto& ok = *m.TunnelOk;
    auto port = portFromBound(ok.Bound);
    {
      std::lock_guard lock(c.mu);
      for (auto& t : c.tunnels) {
        if (t.Tid == ok.Tid) {
          t.State = TunnelOpen;
          t.Bound = ok.Bound;
          t.Slug = ok.Slug;
          if (port) t.PublicPort = *port;
          break;
        }
      }
    }
    c.log("tunnel " + num(ok.Tid) + " open on " + ok.Bound + " (" + ok.Slug + ")");
  } else if (m.TunnelDeny) {
    const auto& deny = *m.TunnelDeny;
    {
      std::lock_guard lock(c.mu);
      for (auto& t : c.tunnels) {
        if (t.Tid == deny.Tid) {
          t.State = TunnelFailed;
          t.Error = deny.Reason;
          break;
        }
      }
    }
    c.log("tunnel " + num(deny.Tid) + " denied: " + deny.Reason);
  } else if (m.NewTcpConn) {
    co_await handleNewTcp(c, s, *m.NewTcpConn);
  } else if (m.TcpData) {
    auto it = s.tcpLocal.find(m.TcpData->Conn);
    if (it == s.tcpLocal.end() || !m.TcpData->Data || m.TcpData->Data->empty()) co_return;
    auto link = it->second;
    const std::size_t n = m.TcpData->Data->size();
    if (!s.budget->Fits(n) && !co_await waitForBudget(c, s, n)) co_return;
    auto put = link->chunks.TryPut(*m.TcpData->Data);
    if (put == Queue<proto::Bytes>::PutResult::Ok) link->Queued(n);
    if (put == Queue<proto::Bytes>::PutResult::Full) put = co_await waitForRoom(s, link, std::move(*m.TcpData->Data));
    // Dropping the chunk would corrupt the stream; end the connection instead.
    if (put == Queue<proto::Bytes>::PutResult::Full) co_await resetLink(c, s, link);
  } else if (m.TcpClose) {
    auto it = s.tcpLocal.find(m.TcpClose->Conn);
    if (it == s.tcpLocal.end()) co_return;
    it->second->chunks.Close();
    s.tcpLocal.erase(it);
  } else if (m.UdpData) {
    handleInUdp(c, s, *m.UdpData);
  } else if (m.Ping) {
    proto::ClientMsg pong;
    pong.Pong = true;
    co_await s.out->Put(std::move(pong));
  }
}

// ---- commands ----

awaitable<void> runCommand(Core& c, Session& s, Command& cmd) {
  if (auto* add = std::get_if<CmdAddTunnel>(&cmd)) {
    std::uint32_t tid;
    {
      std::lock_guard lock(c.mu);
      tid = c.nextTid++;
      Tunnel t;
      t.Tid = tid;
      t.Proto = add->Proto;
      t.PublicPort = add->PublicPort;
      t.LocalAddr = add->LocalAddr;
      c.tunnels.push_back(std::move(t));
    }
    c.log("requesting " + add->Proto + " :" + num(add->PublicPort) + " \xE2\x86\x92 " +
          formatLocalAddr(add->LocalAddr));
    proto::ClientMsg m;
    m.OpenTunnel.emplace();
    m.OpenTunnel->Tid = tid;
    m.OpenTunnel->Proto = add->Proto;
    m.OpenTunnel->PublicPort = add->PublicPort;
    co_await s.out->Put(std::move(m));
  } else if (auto* rm = std::get_if<CmdRemoveTunnel>(&cmd)) {
    bool removed = false;
    {
      std::lock_guard lock(c.mu);
      for (auto it = c.tunnels.begin(); it != c.tunnels.end(); ++it) {
        if (it->Tid == rm->Tid) {
          c.tunnels.erase(it);
          removed = true;
          break;
        }
      }
    }
    if (!removed) co_return;
    c.log("removed tunnel " + num(rm->Tid));
    proto::ClientMsg m;
    m.CloseTunnel.emplace();
    m.CloseTunnel->Tid = rm->Tid;
    co_await s.out->Put(std::move(m));
  }
}

// ---- the event loop ----

// Waits on in, the command queue, errs and the cancellation together. Each
// round tries the sources without waiting, in a random order (no source may
// starve another), and sleeps on the shared doorbell only when none is ready:
// nothing taken is ever thrown away.
awaitable<Status> eventLoop(Core& c, Session& s) {
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(std::random_device{}());
  enum Source { srcIn, srcCmd, srcErr, srcCancel };
  std::array<Source, 4> order{srcIn, srcCmd, srcErr, srcCancel};
  for (;;) {
    std::shuffle(order.begin(), order.end(), rng);
    bool acted = false;
    for (Source src : order) {
      switch (src) {
        case srcIn:
          if (auto m = s.in.TryTake()) {
            s.inBytes.Free(m->bytes);
            co_await handleIn(c, s, m->msg);
            // Give local writers their turn: a burst of small frames for one
            // connection must not outrun a healthy local service.
            co_await asio::post(ex, use_awaitable);
            acted = true;
          } else if (s.in.drained()) {
            // The reader queues its error before closing in: report the cause.
            s.out->Close();
            if (auto e = s.errs.TryTake()) co_return *e;
            co_return Error("EOF", proto::kEOF);
          }
          break;
        case srcCmd:
          if (auto cmd = c.takeCommand()) {
            co_await runCommand(c, s, *cmd);
            acted = true;
          }
          break;
        case srcErr:
          if (auto e = s.errs.TryTake()) {
            s.out->Close();
            co_return *e;
          }
          break;
        case srcCancel:
          if (c.cancelled) {
            s.out->Close();
            co_return Status();
          }
          break;
      }
      if (acted) break;
    }
    if (!acted) co_await s.bell.Wait();
  }
}

}  // namespace

awaitable<Status> runEstablished(Core& c, std::shared_ptr<tcp::socket> sock, std::shared_ptr<FrameReader> reader) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(ex);

  std::vector<proto::ClientMsg> announce;
  {
    std::lock_guard lock(c.mu);
    announce.reserve(c.tunnels.size());
    for (auto& t : c.tunnels) {
      t.State = TunnelPending;
      t.Bound.clear();
      t.Slug.clear();
      t.Error.clear();
      t.Conns = 0;
      proto::ClientMsg m;
      m.OpenTunnel.emplace();
      m.OpenTunnel->Tid = t.Tid;
      m.OpenTunnel->Proto = t.Proto;
      m.OpenTunnel->PublicPort = t.PublicPort;
      announce.push_back(std::move(m));
    }
  }
  // A cancel must reach the event loop even while it waits on a full out.
  c.abortSession = [out = s->out, weak = std::weak_ptr<Session>(s)] {
    out->Close();
    if (auto live = weak.lock()) {
      if (live->stalled) live->stalled->chunks.Close();
      live->budget->room.Ring();
    }
  };
  if (c.cancelled) s->out->Close();

  // The writer runs from the start so a table larger than out cannot stall;
  // the announce is still the first thing on the wire.
  asio::co_spawn(ex, writerTask(s, sock), asio::detached);
  for (auto& m : announce) {
    if (!co_await s->out->Put(std::move(m))) break;
  }
  asio::co_spawn(ex, readerTask(s, sock, std::move(reader)), asio::detached);

  c.bell = &s->bell;
  Status result = co_await eventLoop(c, *s);
  c.bell = nullptr;
  c.abortSession = nullptr;

  // Tear-down: local writers half-close, UDP readers end, the reader stops.
  for (auto& [id, link] : s->tcpLocal) link->chunks.Close();
  s->tcpLocal.clear();
  for (auto& [key, usock] : s->udpSessions) {
    asio::error_code ignored;
    usock->close(ignored);
  }
  s->udpSessions.clear();
  s->in.Close();
  s->inBytes.room.Ring();  // a reader waiting for room sees the close
  co_return result;
}

}  // namespace corvale::client::detail
