/*
 * Opens public ports for an agent's tunnels and runs them. A requested port is bound as asked;
 * with port 0 the system's choice is tried first, then a scan of the range from a random start,
 * skipping ports kept for other agents. TcpTunnel accepts connections, caps them per source
 * address, registers each with the session and announces it with NewTcpConn. UdpTunnel forwards
 * each datagram as UdpData and keeps its peers in a least-recently-used map, bounded by
 * UdpMaxPeers and emptied after UdpIdle; replies go only to known peers. Both loops wait for room
 * in the session's outbound queue, so a full queue pauses them, and they stop once Close sets
 * closed_ or the session closes.
 */
#include "relay/tunnel.h"

#include <random>
#include <type_traits>

#include "net/socket.h"
#include "relay/conn.h"
#include "relay/session.h"

namespace corvale::relay {
namespace {

// 4 << 20 bytes is 4 MiB, asked for both the receive and the send buffer of each UDP tunnel
// socket.
constexpr int kUdpBuffer = 4 << 20;

// Only declared: the two specializations below are the only ones. Errors land in ec and the object
// comes back either way, so callers check ec before using it.
template <class S>
S openOn(const asio::any_io_executor& ex, const asio::ip::address& addr, std::uint16_t port,
         asio::error_code& ec);

template <>
tcp::acceptor openOn<tcp::acceptor>(const asio::any_io_executor& ex, const asio::ip::address& addr,
                                    std::uint16_t port, asio::error_code& ec) {
  tcp::acceptor acc(ex);
  ec = net::Listen(acc, tcp::endpoint(addr, port));
  return acc;
}

template <>
udp::socket openOn<udp::socket>(const asio::any_io_executor& ex, const asio::ip::address& addr,
                                std::uint16_t port, asio::error_code& ec) {
  udp::socket sock(ex);
  udp::endpoint ep(addr, port);
  sock.open(ep.protocol(), ec);
  if (ec) return sock;
  asio::error_code ignore;
  // With v6_only off, a socket bound to the unspecified IPv6 address also takes IPv4 peers; if the
  // option fails, the bind still goes ahead.
  if (addr.is_v6() && addr.is_unspecified()) sock.set_option(asio::ip::v6_only(false), ignore);
  sock.bind(ep, ec);
  if (ec) return sock;
  // readLoop calls receive_from directly and relies on a would-block error to know when to wait,
  // so a blocking socket would stall the event loop.
  sock.non_blocking(true, ec);
  // Game traffic comes from many peers at once; the system's default buffer
  // holds well under 100 ms of it, less than a busy machine may keep the
  // relay off the CPU. The system caps the size at its own maximum.
  sock.set_option(asio::socket_base::receive_buffer_size(kUdpBuffer), ignore);
  sock.set_option(asio::socket_base::send_buffer_size(kUdpBuffer), ignore);
  return sock;
}

// The address part of PeerText: the unit one player is counted by.
std::string hostText(const asio::ip::address& addr) {
  std::string s = PeerText(addr, 0);
  return s.substr(0, s.rfind(':'));
}

// Both count as taken: the agent hears "in use", and the scan below moves on to the next port
// instead of giving up.
bool inUse(const asio::error_code& ec) {
  return ec == asio::error::address_in_use || ec == asio::error::access_denied;
}

template <class S>
Result<S> bindPublic(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port,
                     const AgentKey& who) {
  const std::uint16_t lo = st.opts.PortLow, hi = st.opts.PortHigh;
  const bool udp = std::is_same_v<S, udp::socket>;
  const auto held = [&](std::uint16_t p) { return st.HeldForOther(PublicPort{udp, p}, who); };
  asio::error_code ec;
  if (port != 0) {
    if (port < lo || port > hi) {
      return Error("port out of range (allowed " + std::to_string(lo) + "-" + std::to_string(hi) +
                   ")");
    }
    // The same answer as for a port that is bound: whose it is stays private.
    if (held(port)) return Error("port " + std::to_string(port) + " in use");
    S s = openOn<S>(ex, st.bindAddr, port, ec);
    if (!ec) return s;
    if (inUse(ec)) return Error("port " + std::to_string(port) + " in use");
    return Error("cannot open port " + std::to_string(port) + ": " + net::ErrorText(ec));
  }
  // The system's own choice is one call and usually lies in the range.
  {
    // A choice outside the range or held for another agent is dropped; s goes out of scope and
    // closes before the scan starts.
    S s = openOn<S>(ex, st.bindAddr, 0, ec);
    if (!ec) {
      const std::uint16_t p = s.local_endpoint(ec).port();
      if (!ec && p >= lo && p <= hi && !held(p)) return s;
    }
  }
  // One generator per event-loop thread, seeded once, so no lock is needed.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Computed in 32 bits so a full range 0-65535 gives 65536 instead of wrapping to 0. With
  // 25000-25999, span is 1000; if first is 730, the scan tries 25730..25999 and then 25000..25729,
  // each port once.
  const std::uint32_t span = std::uint32_t(hi) - lo + 1;
  const std::uint32_t first = rng() % span;
  for (std::uint32_t i = 0; i < span; ++i) {
    const auto p = static_cast<std::uint16_t>(lo + (first + i) % span);
    if (held(p)) continue;
    S s = openOn<S>(ex, st.bindAddr, p, ec);
    if (!ec) return s;
    // Only in-use errors move the scan on; any other failure would likely repeat on every port.
    if (!inUse(ec)) return Error("cannot open a port: " + net::ErrorText(ec));
  }
  return Error("no free port in " + std::to_string(lo) + "-" + std::to_string(hi));
}

}  // namespace

Result<tcp::acceptor> BindTcp(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port,
                              const AgentKey& who) {
  return bindPublic<tcp::acceptor>(st, ex, port, who);
}

Result<udp::socket> BindUdp(SharedState& st, const asio::any_io_executor& ex, std::uint16_t port,
                            const AgentKey& who) {
  return bindPublic<udp::socket>(st, ex, port, who);
}

void TcpTunnel::Start() {
  asio::co_spawn(
      acc_.get_executor(), [self = shared_from_this()] { return self->acceptLoop(); },
      asio::detached);
}

void TcpTunnel::Close() {
  closed_ = true;
  open_.Release();
  asio::error_code ec;
  acc_.close(ec);
  refusalTimer_.cancel();
}

std::uint16_t TcpTunnel::Port() const {
  asio::error_code ec;
  const auto ep = acc_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void TcpTunnel::refuse(tcp::socket& sock, const std::string& addr) {
  s_->state().metrics.Refused(Metrics::Refusal::ConnsPerAddress);
  asio::error_code ec;
  // A zero linger makes close send a reset, so the client sees the refusal at once.
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
  // Only the first refusal from an address is logged; later ones are counted for the minute's
  // report.
  auto [it, first] = refused_.try_emplace(addr, 0);
  if (!first) {
    ++it->second;
    return;
  }
  s_->state().log("conn from " + addr + " refused on tunnel " + std::to_string(tid_) +
                  " of agent " + s_->Label() + ": " +
                  std::to_string(s_->state().opts.MaxConnsPerAddress) +
                  " connections open from that address");
  // The first entry in an empty map starts the report, so one timer runs per burst.
  if (refused_.size() == 1) {
    asio::co_spawn(
        acc_.get_executor(), [self = shared_from_this()] { return self->reportRefusals(); },
        asio::detached);
  }
}

asio::awaitable<void> TcpTunnel::reportRefusals() {
  refusalTimer_.expires_after(std::chrono::minutes(1));
  co_await refusalTimer_.async_wait(net::use_tuple);
  // Clearing after the move leaves refused_ surely empty, so the next refusal is logged again and
  // starts a new report. Close cancels the timer, and the checks below then skip the report.
  auto refused = std::move(refused_);
  refused_.clear();
  if (closed_ || s_->Closed()) co_return;
  for (auto& [addr, more] : refused) {
    // Zero means the logged refusal was the only one.
    if (more == 0) continue;
    s_->state().log("... and " + std::to_string(more) + " more refused from " + addr +
                    " in the last minute on tunnel " + std::to_string(tid_) + " of agent " +
                    s_->Label());
  }
}

asio::awaitable<void> TcpTunnel::acceptLoop() {
  // Keeps the tunnel alive across every suspension, even after the session drops it.
  auto self = shared_from_this();
  asio::steady_timer backoff(acc_.get_executor());
  for (;;) {
    // Announcing a connection needs room too: accepting pauses with reading.
    if (!co_await s_->WaitForRoom() || closed_) co_return;
    auto [ec, sock] = co_await acc_.async_accept(net::use_tuple);
    if (closed_ || s_->Closed()) co_return;
    if (ec) {
      // Close closing acc_ ends the pending accept this way.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: try again shortly instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(net::use_tuple);
      continue;
    }
    admit(std::move(sock));
  }
}

void TcpTunnel::admit(tcp::socket sock) {
  asio::error_code gone;
  auto ep = sock.remote_endpoint(gone);
  if (gone) return;
  const std::string addr = hostText(ep.address());
  // operator[] starts a new address at 0; unordered_map references stay valid through rehashing.
  std::size_t& open = perAddress_[addr];
  if (open >= s_->state().opts.MaxConnsPerAddress) {
    refuse(sock, addr);
    return;
  }
  ++open;
  const std::string peer = PeerText(ep.address(), ep.port());
  const std::uint64_t id = s_->state().NextConnId();
  auto c = std::make_shared<PublicConn>(s_, id, tid_, std::move(sock), series_);
  series_.Accepted();
  // Holds a shared pointer, so perAddress_ still exists when the connection finishes; erasing at
  // zero keeps only addresses with open connections.
  c->OnFinish([self = shared_from_this(), addr] {
    auto it = self->perAddress_.find(addr);
    if (it != self->perAddress_.end() && --it->second == 0) self->perAddress_.erase(it);
  });
  // Send appends without waiting, so frames queue in call order: the agent hears NewTcpConn before
  // anything c sends once started.
  s_->AddConn(c);
  proto::ServerMsg m;
  m.NewTcpConn = proto::NewTcpConn{id, tid_, peer};
  s_->Send(m);
  c->Start();
  s_->state().log("conn " + std::to_string(id) + " from " + peer + " on tunnel " +
                  std::to_string(tid_) + " of agent " + s_->Label() + " (" +
                  std::to_string(s_->state().conns) + " open)");
}

void UdpTunnel::Start() {
  auto self = shared_from_this();
  auto ex = sock_.get_executor();
  asio::co_spawn(
      ex, [self] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      ex, [self] { return self->expireIdle(); }, asio::detached);
}

// Closing the socket ends readLoop's wait, and cancelling the timer wakes expireIdle to see
// closed_.
void UdpTunnel::Close() {
  closed_ = true;
  open_.Release();
  asio::error_code ec;
  sock_.close(ec);
  idleTimer_.cancel();
}

std::uint16_t UdpTunnel::Port() const {
  asio::error_code ec;
  const auto ep = sock_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Every touch moves the peer to the front with lastUsed set to now, so recent_ stays sorted by
// lastUsed. splice keeps the stored iterator valid. With UdpMaxPeers 2 and recent_ [B, A], a new C
// drops A and gives [C, B].
void UdpTunnel::touch(const std::string& text, const udp::endpoint& ep) {
  const auto now = Clock::now();
  if (auto it = peers_.find(text); it != peers_.end()) {
    it->second.lastUsed = now;
    recent_.splice(recent_.begin(), recent_, it->second.pos);
    return;
  }
  if (peers_.size() >= s_->state().opts.UdpMaxPeers && !recent_.empty()) {
    peers_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(text);
  peers_.emplace(text, Peer{ep, now, recent_.begin()});
}

asio::awaitable<void> UdpTunnel::expireIdle() {
  auto self = shared_from_this();
  const auto idle = s_->state().opts.UdpIdle;
  while (!closed_ && !s_->Closed()) {
    // The least recently used peer is the first to go idle: wake when it does.
    auto next = Clock::now() + idle;
    // With no peers it sleeps a full idle period and looks again.
    if (!recent_.empty()) next = peers_.at(recent_.back()).lastUsed + idle;
    idleTimer_.expires_at(next);
    co_await idleTimer_.async_wait(net::use_tuple);
    const auto now = Clock::now();
    while (!recent_.empty()) {
      auto it = peers_.find(recent_.back());
      // Since recent_ is sorted by lastUsed, the first peer still fresh means all before it are
      // too.
      if (it->second.lastUsed + idle > now) break;
      peers_.erase(it);
      recent_.pop_back();
    }
  }
}

void UdpTunnel::SendTo(const std::string& peer, std::span<const std::uint8_t> data) {
  if (closed_) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;  // only peers that wrote to this port get answers
  // Answers keep a peer alive as well as its own datagrams.
  touch(peer, it->second.ep);
  asio::error_code ec;
  sock_.send_to(asio::buffer(data.data(), data.size()), it->second.ep, 0, ec);
  if (!ec) series_.ToPublic(data.size());
  // A datagram that cannot be sent at once is lost, as UDP allows.
}

asio::awaitable<void> UdpTunnel::readLoop() {
  auto self = shared_from_this();
  // 65536 bytes holds any UDP payload, so no datagram is cut short.
  proto::Bytes buf(65536);
  // Datagrams are read until none is left, and only then is the reactor asked
  // to wait (each wait costs a system call of its own); other work gets a
  // turn every 64 datagrams.
  net::ReadPacer pace(64);
  for (;;) {
    if (!co_await s_->WaitForRoom() || closed_) co_return;
    asio::error_code ec;
    if (s_->Closed()) co_return;
    udp::endpoint from;
    std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
    if (net::WouldBlock(ec)) {
      ec = co_await pace.WaitReadable(sock_);
      if (closed_ || s_->Closed() || ec) co_return;
      continue;
    }
    if (!ec) {
      std::string peer = PeerText(from.address(), from.port());
      touch(peer, from);
      series_.ToAgent(n);
      proto::ServerMsg m;
      // The payload is copied out of buf, so buf can take the next datagram at once.
      m.UdpData = proto::UdpData{tid_, std::move(peer), proto::Bytes(buf.begin(), buf.begin() + n)};
      s_->Send(m);
    }
    // An error here is an ICMP error reported for an earlier send: skipped.
    co_await pace.Turn();
    if (closed_) co_return;
  }
}

}  // namespace corvale::relay
