#include "relay/session.h"

#include <algorithm>
#include <cstring>

#include "net/socket.h"
#include "relay/conn.h"
#include "relay/tunnel.h"

namespace corvale::relay {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// TcpData from this size on is queued in the buffer it was read into.
constexpr std::size_t kQueueAsIs = 16 * 1024;
// Data buffers a session keeps for reuse once written.
constexpr std::size_t kSpares = 4;
// Before its Hello a connection gets a small buffer, grown only as far as the
// frame it announces, and no frame longer than a Hello needs: a stranger
// costs the relay a few KiB at most.
constexpr std::size_t kHelloChunk = 512;
constexpr std::size_t kHelloFrameLimit = 4096;
// A name without an instance id may replace a live session this often in the
// window; after that the newcomer is refused.
constexpr std::size_t kTakeoversAllowed = 3;
constexpr auto kTakeoverWindow = std::chrono::minutes(1);

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

SharedState::SharedState(Options o, std::string host)
    : opts(std::move(o)),
      publicHost(std::move(host)),
      log(opts.Log),
      admission(opts.Admission,
                [this] {
                  if (onQuiet) onQuiet();
                }),
      keptCount_({.high = std::max<std::size_t>(opts.MaxKeptPorts, 1),
                  .low = std::max<std::size_t>(opts.MaxKeptPorts, 1)},
                 {.aboveHigh = [this] { dropSoonestKept(); }}) {}

Result<std::shared_ptr<AgentSession>> SharedState::Register(
    const std::shared_ptr<AgentSession>& s) {
  std::shared_ptr<AgentSession> old;
  std::lock_guard lk(mu_);
  if (!s->Name().empty()) {
    const auto key = std::make_pair(s->Name(), s->instanceId);
    auto it = live_.find(key);
    // A session leaves the map as it closes, so one found here is live (or
    // closing on its own thread right now: closing it again does no harm).
    if (it != live_.end()) old = it->second.lock();
    if (old) {
      if (s->instanceId.empty()) {
        // Two plaintext agents under one name would take the name from each
        // other for ever, each time dropping the other's tunnels and players.
        auto& times = takeovers_[s->Name()];
        const auto now = Clock::now();
        while (!times.empty() && now - times.front() >= kTakeoverWindow) times.pop_front();
        if (times.size() >= kTakeoversAllowed) {
          return Error("the name " + Quoted(s->Name()) +
                       " is in use by another agent, which it has replaced " +
                       std::to_string(times.size()) +
                       " times in the last minute: give this agent a name of its own");
        }
        times.push_back(now);
      }
    }
    live_[key] = s;
  }
  agents_.fetch_add(1, std::memory_order_relaxed);
  metrics.agents.Add();
  return old;
}

void SharedState::Unregister(const AgentSession* s) {
  std::lock_guard lk(mu_);
  if (!s->Name().empty()) {
    auto it = live_.find(std::make_pair(s->Name(), s->instanceId));
    if (it != live_.end()) {
      auto cur = it->second.lock();
      if (!cur || cur.get() == s) live_.erase(it);
    }
    // Forget takeovers that are past counting, so names do not pile up.
    if (auto t = takeovers_.find(s->Name()); t != takeovers_.end() && !t->second.empty() &&
                                             Clock::now() - t->second.back() >= kTakeoverWindow) {
      takeovers_.erase(t);
    }
  }
  agents_.fetch_sub(1, std::memory_order_relaxed);
  metrics.agents.Sub();
  if (onAgentLeft) onAgentLeft();
}

AgentSession::AgentSession(SharedState& st, tcp::socket sock, Admission::Ticket ticket,
                           std::string source)
    : st_(st),
      sock_(std::move(sock)),
      source_(std::move(source)),
      ticket_(std::move(ticket)),
      lastHeard_(Clock::now()),
      outReady_(sock_.get_executor()),
      room_(sock_.get_executor()),
      helloTimer_(sock_.get_executor()),
      pingTimer_(sock_.get_executor()),
      queued_({.high = st.opts.OutboundLimit,
               .low = st.opts.OutboundLimit,
               .overflow = std::max(st.opts.OutboundHardLimit, st.opts.OutboundLimit)},
              // Closing at once would pull the maps from under Send's caller.
              {.belowLow = [this] { room_.Ring(); },
               .overflow =
                   [this] {
                     asio::post(sock_.get_executor(), [self = shared_from_this()] {
                       self->Close("agent is not reading");
                     });
                   }}),
      queuedShare_(st.metrics.queuedToAgent) {}

void AgentSession::Start() {
  asio::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  peer_ = ec ? std::string("?") : PeerText(ep.address(), ep.port());
  label_ = "from " + peer_;
  auto self = shared_from_this();
  auto ex = sock_.get_executor();
  asio::co_spawn(
      ex, [self] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      ex, [self] { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(
      ex, [self] { return self->helloDeadline(); }, asio::detached);
}

void AgentSession::Close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();  // the maps below may hold the last owners
  ticket_.Release();
  queuedShare_.Reset();
  asio::error_code ec;
  helloTimer_.cancel();
  pingTimer_.cancel();
  auto tcp = std::move(tcp_);
  auto udp = std::move(udp_);
  auto conns = std::move(conns_);
  tcp_.clear();
  udp_.clear();
  conns_.clear();
  // Only an agent that said who it is can come back for its ports. A
  // plaintext agent has no instance id, and its name alone is already who
  // it is (Register lets one replace a live session of that name), so its
  // ports are kept for the name.
  if (registered_ && !name_.empty()) {
    std::vector<PublicPort> ports;
    for (auto& [tid, t] : tcp) {
      if (auto p = t->Port()) ports.push_back({false, p});
    }
    for (auto& [tid, u] : udp) {
      if (auto p = u->Port()) ports.push_back({true, p});
    }
    st_.KeepPorts(key(), ports, sock_.get_executor());
  }
  for (auto& [tid, t] : tcp) t->Close();
  for (auto& [tid, u] : udp) u->Close();
  // No session ends in order: whatever its cause, the public clients still
  // waiting on the agent must not take a cut-off stream for a complete one.
  for (auto& [id, c] : conns) {
    if (c->SessionEnded()) st_.metrics.ResetBy(Metrics::Reset::AgentGone);
  }
  st_.conns -= conns.size();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  outReady_.Ring();
  room_.Ring();
  if (registered_) {
    registered_ = false;
    st_.Unregister(this);
    st_.log("agent " + label_ + " left: " + reason + " (" + std::to_string(st_.Agents()) +
            " agents, " + std::to_string(stoppedTunnels_ + tcp.size() + udp.size()) +
            " tunnels closed)");
  } else if (!draining_) {
    st_.log.Repeated("connections closed before a Hello", source_,
                     "connection " + label_ + " closed: " + reason);
  }
}

proto::Bytes& AgentSession::gatherBuffer() {
  if (out_.empty() || outEndsInData_) {
    out_.emplace_back();
    outEndsInData_ = false;
  }
  return out_.back();
}

void AgentSession::queuedMore(std::size_t n, bool wasEmpty) {
  if (wasEmpty) outReady_.Ring();
  queuedShare_.Add(n);
  queued_.Add(n);
}

void AgentSession::Send(const proto::ServerMsg& m) {
  if (closed_) return;
  const bool wasEmpty = out_.empty();
  proto::Bytes& buf = gatherBuffer();
  const std::size_t before = buf.size();
  if (auto st = proto::AppendFrame(buf, m); !st) {
    st_.log("agent " + label_ + ": message not sent: " + st.error().text());
    return;
  }
  queuedMore(buf.size() - before, wasEmpty);
}

void AgentSession::SendData(std::uint64_t conn, proto::Bytes& data, std::size_t n) {
  if (closed_) return;
  proto::ServerMsg m;
  // Below this a copy costs less than a buffer of its own in the queue.
  if (n < kQueueAsIs) {
    m.TcpData = proto::TcpData{conn, proto::Bytes(data.begin(), data.begin() + std::ptrdiff_t(n))};
    Send(m);
    return;
  }
  data.resize(n);
  m.TcpData = proto::TcpData{conn, std::move(data)};
  proto::Bytes& payload = *m.TcpData->Data;
  const bool wasEmpty = out_.empty();
  proto::Bytes& head = gatherBuffer();
  const std::size_t before = head.size();
  if (auto st = proto::AppendFrameHead(head, m); !st) {
    st_.log("agent " + label_ + ": message not sent: " + st.error().text());
    data = std::move(payload);
    return;
  }
  const std::size_t queued = head.size() - before + payload.size();
  out_.push_back(std::move(payload));
  outEndsInData_ = true;
  data.clear();
  if (!spare_.empty()) {
    data = std::move(spare_.back());
    spare_.pop_back();
  }
  queuedMore(queued, wasEmpty);
}

asio::awaitable<bool> AgentSession::WaitForRoom() {
  while (!closed_ && Full()) co_await room_.Wait();
  co_return !closed_;
}

TunnelSeries AgentSession::SeriesFor(std::string_view proto, std::uint16_t port) {
  return TunnelSeries{&st_.metrics, stats_, st_.metrics.Tunnel(*stats_, proto, port)};
}

void AgentSession::AddConn(const std::shared_ptr<PublicConn>& c) {
  conns_[c->Id()] = c;
  ++st_.conns;
}

std::shared_ptr<PublicConn> AgentSession::find(std::uint64_t id) const {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

void AgentSession::RemoveConn(std::uint64_t id) {
  if (conns_.erase(id) > 0) --st_.conns;
}

asio::awaitable<void> AgentSession::helloDeadline() {
  helloTimer_.expires_after(st_.opts.HelloTimeout);
  co_await helloTimer_.async_wait(net::use_tuple);
  if (!helloSeen_ && !closed_) Close("no Hello within " + FormatDuration(st_.opts.HelloTimeout));
}

asio::awaitable<void> AgentSession::watchdog() {
  const auto ping = st_.opts.PingInterval;
  const auto silence = st_.opts.SilenceLimit;
  auto nextPing = Clock::now() + ping;
  while (!closed_) {
    pingTimer_.expires_at(std::min(nextPing, lastHeard_ + silence));
    co_await pingTimer_.async_wait(net::use_tuple);
    if (closed_) co_return;
    const auto now = Clock::now();
    if (now >= lastHeard_ + silence) {
      Close("silent for " + FormatDuration(silence));
      co_return;
    }
    if (now >= nextPing) {
      proto::ServerMsg m;
      m.Ping = true;
      Send(m);
      nextPing = now + ping;
    }
  }
}

asio::awaitable<Status> AgentSession::readMore(proto::Bytes& buf, std::size_t& end) {
  if (!link_) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                  net::use_tuple);
    end += n;
    if (ec)
      co_return Error(ec == asio::error::eof ? std::string("connection closed")
                                             : net::ErrorText(ec));
    co_return Status();
  }
  // Strangers get small reads until their Hello is accepted. The read is cut
  // to what fits in buf once opened, so buf neither grows nor is zero-filled
  // per read; it grows only when less than a useful read fits.
  std::size_t want = authed_ ? kReadChunk : kHelloChunk;
  const std::size_t kept = end + link_->Buffered();
  const std::size_t fits = buf.size() > kept ? buf.size() - kept : 0;
  if (fits >= std::min<std::size_t>(want, 4096)) {
    want = std::min(want, fits);
  } else {
    buf.resize(kept + want);
  }
  if (raw_.size() < want) raw_.resize(want);
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(raw_.data(), want), net::use_tuple);
  if (n > 0) {
    // Decrypted straight after the bytes kept; nothing of a message that
    // fails authentication is handed on.
    Result<std::size_t> opened =
        link_->Open(std::span(raw_.data(), n), std::span(buf).subspan(end));
    if (!opened) co_return Error("encrypted link: " + opened.error().text());
    end += *opened;
  }
  if (ec)
    co_return Error(ec == asio::error::eof ? std::string("connection closed") : net::ErrorText(ec));
  co_return Status();
}

asio::awaitable<bool> AgentSession::openLink(proto::Bytes& buf, std::size_t& end) {
  while (end == 0) {
    Status st = co_await readMore(buf, end);
    if (closed_) co_return false;
    if (!st) {
      Close(st.error().text());
      co_return false;
    }
  }
  lastHeard_ = Clock::now();
  if (buf[0] == 0x00) co_return true;  // a plaintext frame; its Hello decides

  // The connection already holds an unauthenticated place (capped in total
  // and per source address) before any Diffie-Hellman work is done here.
  proto::link::Responder responder(st_.staticKey, st_.opts.Secret);
  std::size_t start = 0;
  for (;;) {
    Result<std::size_t> used = responder.Feed(std::span(buf.data() + start, end - start));
    if (!used) {
      st_.metrics.handshakesFailed.Add();
      st_.log.Repeated("failed handshakes", source_,
                       "handshake " + label_ + " refused: " + used.error().text());
      // Guesses from one source are answered ever more slowly, as failed
      // Hellos are; the connection keeps its unauthenticated place meanwhile.
      if (const auto wait = st_.admission.Failed(source_); wait.count() > 0) {
        helloTimer_.expires_after(wait);
        co_await helloTimer_.async_wait(net::use_tuple);
      }
      if (!closed_ && !responder.Reply().empty()) {
        co_await asio::async_write(sock_, asio::buffer(responder.Reply()), net::use_tuple);
      }
      Close("handshake failed");
      co_return false;
    }
    start += *used;
    if (responder.Done()) break;
    start = end = 0;  // the responder keeps what it needs
    Status st = co_await readMore(buf, end);
    if (closed_) co_return false;
    if (!st) {
      Close("during the handshake: " + st.error().text());
      co_return false;
    }
  }
  const proto::Bytes& payload = responder.Payload();
  instanceId.assign(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 64));
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(responder.Reply()), net::use_tuple);
  (void)n;
  if (closed_) co_return false;
  if (ec) {
    Close("write failed: " + net::ErrorText(ec));
    co_return false;
  }
  link_.emplace(responder.TakeTransport());
  // Whatever came after the handshake is the first transport messages.
  proto::Bytes rest(buf.begin() + static_cast<std::ptrdiff_t>(start),
                    buf.begin() + static_cast<std::ptrdiff_t>(end));
  end = 0;
  buf.resize(0);
  if (Status st = link_->Open(rest, buf); !st) {
    Close("encrypted link: " + st.error().text());
    co_return false;
  }
  end = buf.size();
  if (buf.size() < kReadChunk) buf.resize(kReadChunk);
  co_return true;
}

asio::awaitable<void> AgentSession::readLoop() {
  auto self = shared_from_this();
  proto::Bytes buf(kHelloChunk);
  std::size_t start = 0, end = 0;
  if (!co_await openLink(buf, end)) co_return;
  for (;;) {
    std::size_t need = 4;
    if (stopping_) start = end = 0;  // what the agent still sends goes unread
    while (!closed_ && !draining_) {
      auto scan = proto::ScanFrame(std::span<const std::uint8_t>(buf.data() + start, end - start));
      if (!scan) {
        Close("bad frame: " + scan.error().text());
        co_return;
      }
      if (scan->kind == proto::FrameScan::NeedMore) {
        need = scan->needed;
        // Until its Hello is accepted a connection may not make the buffer
        // grow: strangers must not get the relay to hold a megabyte each.
        if (!authed_ && need > kHelloFrameLimit + 4) {
          Close("bad frame: frame too large before Hello: " + std::to_string(need - 4));
          co_return;
        }
        break;
      }
      proto::ClientMsg m;
      auto st = proto::unmarshal(scan->body, m);
      start += 4 + scan->body.size();
      if (!st) {
        Close("bad frame: " + st.error().text());
        co_return;
      }
      handle(m);
      if (!pendingDeny_.empty()) {
        co_await denyLater();
        co_return;
      }
      if (replacing_ && !co_await replace()) co_return;
    }
    if (closed_ || (draining_ && !stopping_)) co_return;

    // Make room for the rest of the frame, keeping its first bytes. An
    // agent that has authenticated reads in large chunks.
    const std::size_t chunk = authed_ ? kReadChunk : kHelloChunk;
    if (start == end) {
      start = end = 0;
      // A data frame is a little larger than a chunk, so the buffer keeps
      // room for two; only what a rare large frame grew is given back.
      if (buf.size() > 4 * chunk && buf.size() > need) {
        buf.resize(chunk);
        buf.shrink_to_fit();
      }
    }
    if (buf.size() - start < std::max(need, chunk / 2)) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
      if (buf.size() < std::max(need, chunk)) buf.resize(std::max({need, chunk, buf.size() * 2}));
    }
    Status got = co_await readMore(buf, end);
    if (closed_) co_return;
    if (!got) {
      Close(stopping_ ? drainReason_ : got.error().text());
      co_return;
    }
    lastHeard_ = Clock::now();
  }
}

asio::awaitable<void> AgentSession::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    while (out_.empty() && !closed_ && !draining_) co_await outReady_.Wait();
    if (closed_) co_return;
    if (out_.empty()) {  // draining, and everything was sent
      if (stopping_) {
        // Our end of the stream; the reader closes once the agent ends its
        // side, so nothing unread turns the close into a reset.
        asio::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      Close(drainReason_);
      co_return;
    }
    std::swap(out_, writing_);
    outEndsInData_ = false;
    std::size_t total = 0;
    for (const auto& b : writing_) total += b.size();
    queuedShare_.Drain(total);
    queued_.Drain(total);
    wire_.clear();
    if (link_) {
      Result<std::size_t> used = link_->SealAll(writing_, sealed_);
      if (!used) {
        Close("encrypted link: " + used.error().text());
        co_return;
      }
      wire_.push_back(asio::buffer(sealed_.data(), *used));
    } else {
      for (const auto& b : writing_) wire_.push_back(asio::buffer(b));
    }
    auto [ec, n] = co_await asio::async_write(sock_, wire_, net::use_tuple);
    (void)n;
    // Data buffers go back to the readers, a few of them; the rest are freed.
    for (auto& b : writing_) {
      if (b.capacity() >= kQueueAsIs && spare_.size() < kSpares) spare_.push_back(std::move(b));
    }
    writing_.clear();
    if (sealed_.capacity() > 4 * st_.opts.OutboundLimit) proto::Bytes().swap(sealed_);
    if (closed_) co_return;
    if (ec) {
      Close("write failed: " + net::ErrorText(ec));
      co_return;
    }
  }
}

void AgentSession::Shutdown() {
  if (closed_ || stopping_) return;
  if (!authed_) {
    Close("relay stopping");
    return;
  }
  stopping_ = true;
  auto tcp = std::move(tcp_);
  auto udp = std::move(udp_);
  tcp_.clear();
  udp_.clear();
  stoppedTunnels_ = tcp.size() + udp.size();
  for (auto& [tid, t] : tcp) t->Close();
  for (auto& [tid, u] : udp) u->Close();
  std::vector<std::shared_ptr<PublicConn>> open;
  for (auto& [id, c] : conns_) open.push_back(c);
  for (auto& c : open) c->Finish(true, "", true);
  closeAfterFlush("relay stopped");
}

void AgentSession::closeAfterFlush(const std::string& reason) {
  draining_ = true;
  drainReason_ = reason;
  outReady_.Ring();
}

void AgentSession::handle(proto::ClientMsg& m) {
  if (!authed_) {
    if (!m.Hello) {
      Close("first message was not Hello");
      return;
    }
    helloSeen_ = true;
    handleHello(*m.Hello);
    return;
  }
  if (m.OpenTunnel) {
    openTunnel(*m.OpenTunnel);
  } else if (m.CloseTunnel) {
    closeTunnel(m.CloseTunnel->Tid);
  } else if (m.TcpData) {
    // The connection may finish (and leave the map) inside the call.
    if (auto c = find(m.TcpData->Conn); c && m.TcpData->Data) {
      c->FromAgent(std::move(*m.TcpData->Data));
    }
  } else if (m.TcpClose) {
    if (auto c = find(m.TcpClose->Conn)) c->AgentClosed();
  } else if (m.TcpAck) {
    // Unknown ids are ignored: an acknowledgement can cross a TcpClose.
    if (auto c = find(m.TcpAck->Conn); c && agentWindow_) c->Acked(m.TcpAck->Bytes);
  } else if (m.Flow) {
    if (m.Flow->Window == 0) {
      Close("bad frame: Flow with window 0");
      return;
    }
    // Connections already open keep going without credit; a repeat changes nothing.
    if (!agentWindow_ && st_.opts.FlowWindow > 0) agentWindow_ = m.Flow->Window;
  } else if (m.UdpData) {
    auto it = udp_.find(m.UdpData->Tid);
    if (it != udp_.end() && m.UdpData->Data) it->second->SendTo(m.UdpData->Peer, *m.UdpData->Data);
  }
  // A repeated Hello and Pong need nothing beyond having been heard.
}

void AgentSession::deny(const std::string& reason) {
  st_.metrics.handshakesFailed.Add();
  st_.log.Repeated("failed Hellos", source_, "agent " + label_ + " denied: " + reason);
  proto::ServerMsg m;
  m.HelloDeny = proto::HelloDeny{reason};
  Send(m);
  closeAfterFlush("denied");
}

asio::awaitable<void> AgentSession::denyLater() {
  auto self = shared_from_this();
  if (denyDelay_.count() > 0) {
    // Still counted against its source's unauthenticated places meanwhile.
    helloTimer_.expires_after(denyDelay_);
    co_await helloTimer_.async_wait(net::use_tuple);
  }
  if (!closed_) deny(pendingDeny_);
}

void AgentSession::handleHello(const proto::Hello& h) {
  name_ = h.Name;
  label_ = Quoted(name_) + " from " + peer_;
  if (!link_ && !st_.opts.AllowPlaintext) {
    deny("this relay requires an encrypted link: use its cv1s:// join string");
    return;
  }
  if (h.Version != proto::ProtoVersion) {
    deny("unsupported protocol version " + std::to_string(h.Version));
    return;
  }
  if (!h.Secret || !SecretsEqual(*h.Secret, st_.opts.Secret)) {
    // Guesses from one source are answered ever more slowly.
    pendingDeny_ = "bad secret";
    denyDelay_ = st_.admission.Failed(source_);
    return;
  }
  if (st_.opts.TestInstanceId) instanceId = st_.opts.TestInstanceId(peer_);
  auto reg = st_.Register(shared_from_this());
  if (!reg) {
    deny(reg.error().text());
    return;
  }
  registered_ = true;
  stats_ = st_.metrics.Agent(name_);
  st_.metrics.handshakesOk.Add();
  replacing_ = std::move(*reg);
  if (!replacing_) welcome();
}

asio::awaitable<bool> AgentSession::replace() {
  // The old session may live on another thread: it is closed there (and let
  // go there, so it ends on its own thread), and this agent hears HelloOk
  // only after, so the ports it asks for again are free.
  auto ex = replacing_->sock_.get_executor();
  co_await asio::co_spawn(
      ex,
      [old = std::move(replacing_)]() -> asio::awaitable<void> {
        old->Close("replaced by a new connection with the same name");
        co_return;
      },
      asio::use_awaitable);
  if (closed_) co_return false;
  welcome();
  co_return true;
}

void AgentSession::welcome() {
  authed_ = true;
  helloTimer_.cancel();
  ticket_.Release();
  st_.admission.Succeeded(source_);
  proto::ServerMsg ok;
  // Offered to every agent: one built without the extension skips the key.
  ok.HelloOk = proto::HelloOk{proto::ProtoVersion};
  if (st_.opts.FlowWindow > 0) ok.HelloOk->FlowWindow = st_.opts.FlowWindow;
  Send(ok);
  st_.log("agent " + label_ + " connected (" + std::to_string(st_.Agents()) + " agents)");
  asio::co_spawn(
      sock_.get_executor(), [self = shared_from_this()] { return self->watchdog(); },
      asio::detached);
}

void AgentSession::openTunnel(const proto::OpenTunnel& o) {
  auto deny = [&](const std::string& reason) {
    st_.metrics.Refused(Metrics::Refusal::Tunnel);
    st_.log.Repeated(
        "refused tunnel requests", "agent " + label_,
        "tunnel " + std::to_string(o.Tid) + " of agent " + label_ + " refused: " + reason);
    proto::ServerMsg m;
    m.TunnelDeny = proto::TunnelDeny{o.Tid, reason};
    Send(m);
  };
  if (tcp_.count(o.Tid) || udp_.count(o.Tid)) {
    deny("tunnel " + std::to_string(o.Tid) + " already open");
    return;
  }
  if (tcp_.size() + udp_.size() >= st_.opts.MaxTunnels) {
    deny("too many tunnels (limit " + std::to_string(st_.opts.MaxTunnels) + ")");
    return;
  }
  auto ex = sock_.get_executor();
  std::uint16_t port = 0;
  std::string slug;
  if (o.Proto == "Tcp") {
    auto acc = BindTcp(st_, ex, o.PublicPort, key());
    if (!acc) {
      deny(acc.error().text());
      return;
    }
    asio::error_code ec;
    port = acc->local_endpoint(ec).port();
    auto t = std::make_shared<TcpTunnel>(shared_from_this(), o.Tid, std::move(*acc),
                                         SeriesFor("tcp", port));
    tcp_[o.Tid] = t;
    t->Start();
    slug = "tcp-" + std::to_string(port);
  } else if (o.Proto == "Udp") {
    auto sock = BindUdp(st_, ex, o.PublicPort, key());
    if (!sock) {
      deny(sock.error().text());
      return;
    }
    asio::error_code ec;
    port = sock->local_endpoint(ec).port();
    auto u = std::make_shared<UdpTunnel>(shared_from_this(), o.Tid, std::move(*sock),
                                         SeriesFor("udp", port));
    udp_[o.Tid] = u;
    u->Start();
    slug = "udp-" + std::to_string(port);
  } else {
    // Echo the name back only as far as it is plain text.
    std::string name = o.Proto.substr(0, 32);
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    deny("unknown protocol " + name);
    return;
  }
  st_.Claimed(PublicPort{o.Proto == "Udp", port}, key());
  const std::string bound = JoinHostPort(st_.publicHost, port);
  st_.log("tunnel " + std::to_string(o.Tid) + " of agent " + label_ + " open on " + bound + " (" +
          slug + ")");
  proto::ServerMsg m;
  m.TunnelOk = proto::TunnelOk{o.Tid, bound, slug};
  Send(m);
}

void AgentSession::closeTunnel(std::uint32_t tid) {
  bool found = false;
  if (auto it = tcp_.find(tid); it != tcp_.end()) {
    it->second->Close();
    tcp_.erase(it);
    found = true;
    std::vector<std::shared_ptr<PublicConn>> gone;
    for (auto& [id, c] : conns_) {
      if (c->Tid() == tid) gone.push_back(c);
    }
    for (auto& c : gone) c->Finish(true, "tunnel closed");
  } else if (auto u = udp_.find(tid); u != udp_.end()) {
    u->second->Close();
    udp_.erase(u);
    found = true;
  }
  if (found) st_.log("tunnel " + std::to_string(tid) + " of agent " + label_ + " closed");
}

}  // namespace corvale::relay
