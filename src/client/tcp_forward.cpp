// TCP forwarding: one task per forwarded connection reads the local service,
// one writes to it; the event loop hands them the relay's data and resets a
// connection whose service stops reading.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/socket_base.hpp>
#include <asio/write.hpp>

#include "client/session.h"
#include "net/deadline.h"
#include "net/socket.h"

namespace corvale::client::detail {
namespace {

using ChunkPut = net::Queue<proto::Bytes>::PutResult;

// Chunks a local TCP connection may read in a row before others get a turn.
constexpr int kReadBurst = 16;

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

awaitable<void> localWriter(Core& c, std::shared_ptr<TcpLink> link) {
  std::vector<proto::Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    auto chunk = co_await link->chunks.Take();
    if (!chunk || link->aborted) break;
    batch.clear();
    batch.push_back(std::move(*chunk));
    while (batch.size() < 64 && (chunk = link->chunks.TryTake()))
      batch.push_back(std::move(*chunk));
    bufs.clear();
    std::size_t held = 0;
    for (const auto& b : batch) {
      bufs.emplace_back(asio::buffer(b));
      held += b.size();
    }
    auto [ec, n] = co_await asio::async_write(*link->sock, bufs);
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

awaitable<void> pumpLocalTcp(Core& c, std::uint32_t tid, std::string addr,
                             std::shared_ptr<TcpLink> link, std::shared_ptr<OutQueue> out) {
  Status dialed = co_await net::DialTcp(link->sock, addr, kLocalDialLimit, &link->aborted);
  if (link->aborted) {
    link->finished = true;
    co_return;
  }
  if (!dialed.ok()) {
    link->finished = true;
    link->chunks.Close();  // nothing will ever write them
    c.setDialError(tid, dialed.error().text());
    co_await out->Put(tcpCloseMsg(link->conn));
    c.log("conn " + num(link->conn) + " dial " + addr + " failed: " + dialed.error().text());
    co_return;
  }
  c.setDialError(tid, "");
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
  net::ReadPacer pace(kReadBurst);
  for (;;) {
    asio::error_code rec;
    const std::size_t n = link->sock->read_some(asio::buffer(buf), rec);
    if (net::WouldBlock(rec)) {
      if (co_await pace.WaitReadable(*link->sock) || link->aborted) break;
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
    co_await pace.Turn();
    if (link->aborted) break;
  }
  link->finished = true;
  if (link->aborted) co_return;
  link->chunks.Close();  // the relay is told below; its late data is moot
  co_await out->Put(tcpCloseMsg(link->conn));
  asio::error_code ignored;
  link->sock->close(ignored);
}

// The protocol has no per-connection window, so a local service that is only
// momentarily behind (descheduled, busy) would otherwise lose its connection
// to the first burst larger than its queue. The event loop waits for room up
// to kLocalStallLimit, holding up the relay connection as any TCP relay
// would; a service still stuck after that is reset. Ok, or Full when the
// limit passed (the link is then aborted), or Closed.
awaitable<ChunkPut> waitForRoom(Session& s, std::shared_ptr<TcpLink> link, proto::Bytes chunk) {
  auto ex = co_await asio::this_coro::executor;
  net::Deadline limit(ex, kLocalStallLimit, [link] { abortLink(*link); });  // wakes the put below
  s.stalled = link;
  const std::size_t n = chunk.size();
  const bool ok = co_await link->chunks.Put(std::move(chunk));
  limit.Disarm();
  s.stalled.reset();
  if (ok) {
    link->Queued(n);
    co_return ChunkPut::Ok;
  }
  co_return limit.passed() ? ChunkPut::Full : ChunkPut::Closed;
}

// Resets one forwarded connection on the agent's side: the relay is told,
// and its chunks are dropped.
awaitable<void> resetLink(Core& c, Session& s, std::shared_ptr<TcpLink> link) {
  if (auto it = s.tcpLocal.find(link->conn); it != s.tcpLocal.end() && it->second == link)
    s.tcpLocal.erase(it);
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
    net::Deadline limit(ex, kLocalStallLimit, [budget] { budget->room.Ring(); });
    const std::size_t before = budget->used;
    while (!budget->Fits(n) && !c.cancelled && !limit.passed()) co_await budget->room.Wait();
    limit.Disarm();
    if (c.cancelled) co_return false;
    if (budget->Fits(n) || budget->used < before) continue;
    std::shared_ptr<TcpLink> fullest;
    for (const auto& [id, link] : s.tcpLocal) {
      if (!fullest || link->queued > fullest->queued) fullest = link;
    }
    if (!fullest || fullest->queued == 0)
      co_return true;  // held by links already gone; they free it soon
    co_await resetLink(c, s, fullest);
  }
  co_return true;
}

}  // namespace

proto::ClientMsg tcpCloseMsg(std::uint64_t conn) {
  proto::ClientMsg m;
  m.TcpClose.emplace();
  m.TcpClose->Conn = conn;
  return m;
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
  asio::co_spawn(c.ioc, pumpLocalTcp(c, n.Tid, local, link, s.out), asio::detached);
}

awaitable<void> handleTcpData(Core& c, Session& s, proto::TcpData& d) {
  auto it = s.tcpLocal.find(d.Conn);
  if (it == s.tcpLocal.end() || !d.Data || d.Data->empty()) co_return;
  auto link = it->second;
  const std::size_t n = d.Data->size();
  if (!s.budget->Fits(n) && !co_await waitForBudget(c, s, n)) co_return;
  auto put = link->chunks.TryPut(*d.Data);
  if (put == ChunkPut::Ok) link->Queued(n);
  if (put == ChunkPut::Full) put = co_await waitForRoom(s, link, std::move(*d.Data));
  // Dropping the chunk would corrupt the stream; end the connection instead.
  if (put == ChunkPut::Full) co_await resetLink(c, s, link);
}

void handleTcpClose(Session& s, const proto::TcpClose& m) {
  auto it = s.tcpLocal.find(m.Conn);
  if (it == s.tcpLocal.end()) return;
  it->second->chunks.Close();
  s.tcpLocal.erase(it);
}

}  // namespace corvale::client::detail
