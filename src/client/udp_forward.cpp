// UDP forwarding: one connected local socket per tunnel and relay peer, and
// a task that carries the service's replies back to that peer.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "client/session.h"
#include "net/address.h"
#include "net/socket.h"

namespace corvale::client::detail {
namespace {

using udp = asio::ip::udp;

// The tunnel's service refused a datagram; said once until it answers again.
void refused(Core& c, std::uint32_t tid, const std::string& why) {
  if (c.setDialError(tid, why))
    c.log("tunnel " + num(tid) + ": local service refused a datagram: " + why);
}

awaitable<void> udpReader(Core& c, std::shared_ptr<UdpPeer> p, std::uint32_t tid, std::string peer,
                          std::shared_ptr<OutQueue> out) {
  std::vector<std::uint8_t> buf(kUdpReadSize);
  for (;;) {
    auto [ec, n] = co_await p->sock->async_receive(asio::buffer(buf));
    // A connected UDP socket reports an earlier datagram's ICMP "port
    // unreachable" on its next read: the local service is down, for now,
    // which must not end this peer's replies for the whole session.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
      refused(c, tid, net::ErrorText(ec));
      continue;
    }
    if (ec) co_return;
    p->last = std::chrono::steady_clock::now();  // a reply keeps the peer as much as a request
    c.setDialError(tid, "");
    proto::ClientMsg m;
    m.UdpData.emplace();
    m.UdpData->Tid = tid;
    m.UdpData->Peer = peer;
    m.UdpData->Data.emplace(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_await out->Put(std::move(m));
    c.bytesUp.fetch_add(n, std::memory_order_relaxed);
    p->counters->up.fetch_add(n, std::memory_order_relaxed);
  }
}

std::shared_ptr<UdpSocket> openUdp(const asio::any_io_executor& ex, const std::string& addr) {
  std::string host;
  std::string port;
  if (!net::SplitHostPort(addr, host, port)) return nullptr;
  asio::error_code ec;
  udp::endpoint ep;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (auto portNum = net::ParsePort(port); !ec && portNum) {
    ep = udp::endpoint(ip, *portNum);
  } else {
    udp::resolver resolver(ex);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return nullptr;
    ep = results.begin()->endpoint();
  }
  auto sock = std::make_shared<UdpSocket>(ex);
  sock->open(ep.protocol(), ec);
  if (ec) return nullptr;
  sock->connect(ep, ec);
  if (ec) return nullptr;
  // The event loop writes datagrams itself and must never wait on one.
  sock->non_blocking(true, ec);
  return sock;
}

}  // namespace

void handleUdpData(Core& c, Session& s, proto::UdpData& d) {
  auto key = std::make_pair(d.Tid, d.Peer);
  auto it = s.udpSessions.find(key);
  if (it == s.udpSessions.end()) {
    std::string local;
    std::shared_ptr<TunnelCounters> counters;
    {
      std::lock_guard lock(c.mu);
      for (const auto& t : c.tunnels) {
        if (t.Tid == d.Tid) {
          local = t.LocalAddr;
          break;
        }
      }
      if (auto ct = c.counters.find(d.Tid); ct != c.counters.end()) counters = ct->second;
    }
    if (!counters) counters = std::make_shared<TunnelCounters>();
    if (local.empty()) return;
    auto& count = s.udpPeers[d.Tid];
    if (count >= kMaxUdpPeers) {
      // A flood of distinct peers must not take every descriptor: the peer
      // of this tunnel heard from least recently gives way (closing its
      // socket ends its reader), so active players keep their ports.
      auto first = s.udpSessions.lower_bound(std::make_pair(d.Tid, std::string()));
      auto oldest = first;
      for (auto p = first; p != s.udpSessions.end() && p->first.first == d.Tid; ++p) {
        if (p->second->last < oldest->second->last) oldest = p;
      }
      if (oldest != s.udpSessions.end() && oldest->first.first == d.Tid) {
        asio::error_code ignored;
        oldest->second->sock->close(ignored);
        s.udpSessions.erase(oldest);
        --count;
      }
    }
    auto sock = openUdp(c.ioc.get_executor(), local);
    if (!sock) {
      c.setDialError(d.Tid, "cannot reach " + local);
      return;
    }
    auto peer =
        std::make_shared<UdpPeer>(UdpPeer{std::move(sock), {}, counters, OpenMark(counters)});
    it = s.udpSessions.emplace(key, peer).first;
    ++count;
    asio::co_spawn(c.ioc, udpReader(c, peer, d.Tid, d.Peer, s.out), asio::detached);
  }
  it->second->last = std::chrono::steady_clock::now();
  static const proto::Bytes kEmpty;
  const proto::Bytes& data = d.Data ? *d.Data : kEmpty;
  asio::error_code ec;
  it->second->sock->send(asio::buffer(data), 0, ec);
  if (!ec) {
    c.bytesDown.fetch_add(data.size(), std::memory_order_relaxed);
    it->second->counters->down.fetch_add(data.size(), std::memory_order_relaxed);
  }
  // An earlier datagram's refusal may surface here instead of in the reader.
  if (ec == asio::error::connection_refused) refused(c, d.Tid, net::ErrorText(ec));
}

awaitable<void> sweepUdpPeers(std::shared_ptr<Session> s) {
  // The session's end closes in (and cancels the timer).
  while (!s->in.closed()) {
    s->udpSweep.expires_after(kUdpIdle / 4);
    auto [ec] = co_await s->udpSweep.async_wait(net::use_tuple);
    if (ec || s->in.closed()) co_return;
    const auto idleSince = std::chrono::steady_clock::now() - kUdpIdle;
    for (auto it = s->udpSessions.begin(); it != s->udpSessions.end();) {
      if (it->second->last >= idleSince) {
        ++it;
        continue;
      }
      asio::error_code ignored;
      it->second->sock->close(ignored);
      --s->udpPeers[it->first.first];
      it = s->udpSessions.erase(it);
    }
  }
}

}  // namespace corvale::client::detail
