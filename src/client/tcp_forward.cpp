// TCP forwarding: one task per forwarded connection reads the local service,
// one writes to it. The event loop only hands the relay's data to the
// connection's own queue and never waits on one connection. With flow
// control each direction is held to a credit window; without it a service
// that stops reading loses its connection (and only it).
#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/socket_base.hpp>
#include <asio/write.hpp>

#include "client/proxy_header.h"
#include "client/session.h"
#include "net/deadline.h"
#include "net/socket.h"

namespace corvale::client::detail {
namespace {

using ChunkPut = net::Queue<proto::Bytes>::PutResult;

// What the PROXY header of a connection needs from its tunnel.
struct LocalEnds {
  std::string peer;  // the public client, as the relay gave it
  ProxyHeader proxy = ProxyHeader::Off;
  std::uint16_t publicPort = 0;
};

// Chunks a local TCP connection may read in a row before others get a turn.
constexpr int kReadBurst = 16;
// Chunks the local writer gathers into one write.
constexpr std::size_t kWriteBatch = 64;

proto::ClientMsg tcpAckMsg(std::uint64_t conn, std::uint32_t bytes) {
  proto::ClientMsg m;
  m.TcpAck.emplace();
  m.TcpAck->Conn = conn;
  m.TcpAck->Bytes = bytes;
  return m;
}

// Drops what bufs' first n bytes covered.
void consume(std::vector<asio::const_buffer>& bufs, std::size_t n) {
  auto it = bufs.begin();
  while (it != bufs.end() && n >= it->size()) n -= (it++)->size();
  bufs.erase(bufs.begin(), it);
  if (n > 0) bufs.front() += n;
}

awaitable<void> localWriter(Core& c, std::shared_ptr<TcpLink> link, std::shared_ptr<OutQueue> out) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<proto::Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  bool stuck = false;  // no progress within kLocalStallLimit
  for (;;) {
    auto chunk = co_await link->chunks.Take();
    if (!chunk || link->aborted) break;
    batch.clear();
    batch.push_back(std::move(*chunk));
    while (batch.size() < kWriteBatch && (chunk = link->chunks.TryTake()))
      batch.push_back(std::move(*chunk));
    bufs.clear();
    for (const auto& b : batch) bufs.emplace_back(asio::buffer(b));
    asio::error_code ec;
    while (!bufs.empty() && !ec) {
      // Flow control pauses the relay's side instead: the connection may wait
      // as long as a direct one could.
      std::optional<net::Deadline> limit;
      if (!link->flow()) {
        limit.emplace(ex, kLocalStallLimit, [link, &stuck] {
          stuck = true;
          abortLink(*link);
        });
      }
      auto [wec, n] = co_await link->sock->async_write_some(bufs);
      ec = wec;
      if (limit) limit->Disarm();
      consume(bufs, n);
      // The chunks count against the budget until written: memory held is
      // memory spent, wherever it sits.
      link->Freed(n);
      c.bytesDown.fetch_add(n, std::memory_order_relaxed);
      link->counters->down.fetch_add(n, std::memory_order_relaxed);
      if (link->recv && !ec) {
        if (auto ack = link->recv->Written(n, bufs.empty() && link->chunks.size() == 0))
          co_await out->Put(tcpAckMsg(link->conn, ack));
      }
    }
    std::size_t unwritten = 0;
    for (const auto& b : bufs) unwritten += b.size();
    link->Freed(unwritten);
    if (ec) {
      if (stuck) {
        co_await out->Put(tcpCloseMsg(link->conn));
        c.log("conn " + num(link->conn) + " reset: local service stopped reading");
        co_return;
      }
      // The local side is gone; its reader will tell the relay. Later chunks
      // for this connection are dropped rather than counted as overflow.
      link->chunks.Close();
      while ((chunk = link->chunks.TryTake())) link->Freed(chunk->size());
      co_return;
    }
  }
  if (!link->aborted && link->sock->is_open()) {
    asio::error_code ignored;
    link->sock->shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// The destination a PROXY header names: the local service's address with the
// public port the client connected to (the local port while the relay has not
// said which). The relay's public address is not known for certain here.
std::string headerDestination(const TcpSocket& sock, std::uint16_t publicPort) {
  asio::error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  const std::string port = std::to_string(publicPort != 0 ? publicPort : ep.port());
  const std::string host = ep.address().to_string();
  return ep.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

void finish(TcpLink& link) {
  link.finished = true;
  link.open.End();
}

awaitable<void> pumpLocalTcp(Core& c, std::uint32_t tid, std::string addr, LocalEnds ends,
                             std::shared_ptr<TcpLink> link, std::shared_ptr<OutQueue> out) {
  Status dialed = co_await net::DialTcp(link->sock, addr, kLocalDialLimit, &link->aborted);
  if (link->aborted) {
    finish(*link);
    co_return;
  }
  if (!dialed.ok()) {
    finish(*link);
    link->chunks.Close();  // nothing will ever write them
    c.setDialError(tid, dialed.error().text());
    co_await out->Put(tcpCloseMsg(link->conn));
    c.log("conn " + num(link->conn) + " dial " + addr + " failed: " + dialed.error().text());
    co_return;
  }
  c.setDialError(tid, "");
  asio::error_code ec;
  link->sock->set_option(tcp::no_delay(true), ec);
  // The header goes before the writer starts, so it precedes every relay byte.
  if (const std::string header =
          EncodeProxyHeader(ends.proxy, ends.peer, headerDestination(*link->sock, ends.publicPort));
      !header.empty()) {
    auto [wec, n] = co_await asio::async_write(*link->sock, asio::buffer(header));
    if (wec || link->aborted) {
      finish(*link);
      if (link->aborted) co_return;
      link->chunks.Close();
      co_await out->Put(tcpCloseMsg(link->conn));
      c.log("conn " + num(link->conn) + " PROXY header to " + addr +
            " failed: " + net::ErrorText(wec));
      co_return;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, localWriter(c, link, out), asio::detached);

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
    std::size_t room = buf.size();
    // The window is spent: the service's bytes wait in its own socket.
    while (link->send && link->send->Available() == 0 && !link->aborted)
      co_await link->credit.Wait();
    if (link->aborted) break;
    if (link->send) room = std::min(room, link->send->Available());
    asio::error_code rec;
    const std::size_t n = link->sock->read_some(asio::buffer(buf.data(), room), rec);
    if (net::WouldBlock(rec)) {
      if (co_await pace.WaitReadable(*link->sock) || link->aborted) break;
      continue;
    }
    if (n > 0) {
      if (link->send) link->send->Spend(n);
      proto::ClientMsg m;
      m.TcpData.emplace();
      m.TcpData->Conn = link->conn;
      m.TcpData->Data.emplace(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      co_await out->Put(std::move(m));
      c.bytesUp.fetch_add(n, std::memory_order_relaxed);
      link->counters->up.fetch_add(n, std::memory_order_relaxed);
    }
    if (rec || link->aborted) break;
    co_await pace.Turn();
    if (link->aborted) break;
  }
  finish(*link);
  if (link->aborted) co_return;
  link->chunks.Close();  // the relay is told below; its late data is moot
  co_await out->Put(tcpCloseMsg(link->conn));
  asio::error_code ignored;
  link->sock->close(ignored);
}

// Resets one forwarded connection on the agent's side and tells the relay.
awaitable<void> resetLink(Core& c, Session& s, std::shared_ptr<TcpLink> link,
                          const std::string& why) {
  if (auto it = s.tcpLocal.find(link->conn); it != s.tcpLocal.end() && it->second == link)
    s.tcpLocal.erase(it);
  abortLink(*link);
  co_await s.out->Put(tcpCloseMsg(link->conn));
  c.log("conn " + num(link->conn) + " reset: " + why);
}

// Over the session's budget (no flow control): the connection holding the
// most is the one whose service is not reading, and it alone is reset.
awaitable<void> enforceBudget(Core& c, Session& s) {
  while (s.budget->AboveHigh()) {
    std::shared_ptr<TcpLink> fullest;
    for (const auto& [id, link] : s.tcpLocal) {
      if (!fullest || link->queued > fullest->queued) fullest = link;
    }
    if (!fullest || fullest->queued == 0) co_return;  // held by links already gone
    co_await resetLink(c, s, fullest, "local service too slow");
  }
}

// The most connections one tunnel may hold, so that a flood through one
// tunnel leaves room for the others.
std::size_t tunnelShare(Core& c) {
  std::size_t tcpTunnels = 0;
  {
    std::lock_guard lock(c.mu);
    for (const auto& t : c.tunnels) tcpTunnels += t.Proto == "Tcp" ? 1 : 0;
  }
  return std::max(kMaxTcpConns / std::max<std::size_t>(tcpTunnels, 2), kMinTunnelShare);
}

// A refusal: logged when a burst of them starts; the burst's size is logged
// when the tunnel next accepts a connection.
awaitable<void> refuse(Core& c, Session& s, const proto::NewTcpConn& n, const std::string& why) {
  co_await s.out->Put(tcpCloseMsg(n.Conn));
  if (s.refused[n.Tid]++ == 0) c.log("tunnel " + num(n.Tid) + " refusing connections: " + why);
}

}  // namespace

void abortLink(TcpLink& link) {
  link.aborted = true;
  link.open.End();
  link.chunks.Close();
  while (auto chunk = link.chunks.TryTake()) link.Freed(chunk->size());
  link.credit.Ring();
  asio::error_code ignored;
  if (link.sock->is_open()) {
    // RST, no clean end of stream: the service must not take a cut stream
    // for a complete one.
    link.sock->set_option(asio::socket_base::linger(true, 0), ignored);
    link.sock->close(ignored);
  }
}

proto::ClientMsg tcpCloseMsg(std::uint64_t conn) {
  proto::ClientMsg m;
  m.TcpClose.emplace();
  m.TcpClose->Conn = conn;
  return m;
}

awaitable<void> handleNewTcp(Core& c, Session& s, const proto::NewTcpConn& n) {
  std::string local;
  LocalEnds ends{n.Peer};
  std::shared_ptr<TunnelCounters> counters;
  bool found = false;
  {
    std::lock_guard lock(c.mu);
    for (auto& t : c.tunnels) {
      if (t.Tid == n.Tid) {
        found = true;
        local = t.LocalAddr;
        ends.proxy = t.Proxy;
        ends.publicPort = t.PublicPort;
        ++t.Conns;
        break;
      }
    }
    if (auto it = c.counters.find(n.Tid); it != c.counters.end()) counters = it->second;
  }
  if (!found || local.empty()) {
    co_await s.out->Put(tcpCloseMsg(n.Conn));
    co_return;
  }
  if (!s.tcpLocal.contains(n.Conn)) {
    const std::size_t share = tunnelShare(c);
    if (s.tcpLocal.size() >= std::min(share, kMaxTcpConns))
      std::erase_if(s.tcpLocal, [](const auto& entry) { return entry.second->finished; });
    if (s.tcpLocal.size() >= kMaxTcpConns) {
      co_await refuse(c, s, n, num(kMaxTcpConns) + " connections open");
      co_return;
    }
    if (s.tcpLocal.size() >= share) {
      const auto held = std::count_if(s.tcpLocal.begin(), s.tcpLocal.end(),
                                      [&](const auto& e) { return e.second->tid == n.Tid; });
      if (static_cast<std::size_t>(held) >= share) {
        co_await refuse(c, s, n, "its share of " + num(share) + " connections is taken");
        co_return;
      }
    }
  }
  if (auto r = s.refused.find(n.Tid); r != s.refused.end()) {
    c.log("tunnel " + num(n.Tid) + " refused " + num(r->second) + " connections");
    s.refused.erase(r);
  }
  c.log("conn " + num(n.Conn) + " from " + n.Peer + " \xE2\x86\x92 " + formatLocalAddr(local));
  auto link = std::make_shared<TcpLink>(c.ioc.get_executor(), n.Conn, n.Tid, s.budget,
                                        s.relayWindow, std::move(counters));
  auto [it, inserted] = s.tcpLocal.try_emplace(n.Conn, link);
  if (!inserted) {
    // The relay reused a live id: it has given up the old connection, so
    // drop it without a TcpClose that would hit the new one.
    abortLink(*it->second);
    it->second = link;
  }
  asio::co_spawn(c.ioc, pumpLocalTcp(c, n.Tid, local, std::move(ends), link, s.out),
                 asio::detached);
}

awaitable<void> handleTcpData(Core& c, Session& s, proto::TcpData& d) {
  auto it = s.tcpLocal.find(d.Conn);
  if (it == s.tcpLocal.end() || !d.Data || d.Data->empty()) co_return;
  auto link = it->second;
  if (link->aborted) co_return;  // reset by its writer; the relay's close is on its way
  const std::size_t n = d.Data->size();
  if (link->recv && !link->recv->Receive(n)) {
    co_await resetLink(c, s, link, "relay sent beyond the window");
    co_return;
  }
  // Dropping a chunk would corrupt the stream; a closed queue means the
  // local side is gone and the relay hears of it from the reader.
  if (link->chunks.TryPut(*d.Data) != ChunkPut::Ok) co_return;
  link->Queued(n);
  if (!link->flow()) co_await enforceBudget(c, s);
}

awaitable<void> handleTcpAck(Core& c, Session& s, const proto::TcpAck& a) {
  auto it = s.tcpLocal.find(a.Conn);
  // An ack may cross our TcpClose; one without flow control means nothing.
  if (it == s.tcpLocal.end() || !it->second->send) co_return;
  auto link = it->second;
  if (!link->send->Ack(a.Bytes)) {
    co_await resetLink(c, s, link, "relay acknowledged more than was sent");
    co_return;
  }
  link->credit.Ring();
}

void handleTcpClose(Session& s, const proto::TcpClose& m) {
  auto it = s.tcpLocal.find(m.Conn);
  if (it == s.tcpLocal.end()) return;
  it->second->chunks.Close();
  // Past the relay's close its acknowledgements may never come (its end may
  // be gone): what the service still sends goes without credit, and the
  // relay bounds it as it would without the extension.
  it->second->send.reset();
  it->second->credit.Ring();
  s.tcpLocal.erase(it);
}

}  // namespace corvale::client::detail
