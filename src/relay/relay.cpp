#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "net/address.h"
#include "net/socket.h"
#include "relay/session.h"
#include "sys/process.h"

namespace corvale::relay {
namespace {

bool isWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

// Dual-stack "all addresses" when the machine has IPv6, else IPv4 only.
asio::ip::address anyAddress(asio::io_context& io) {
  asio::error_code ec;
  udp::socket probe(io);
  probe.open(udp::v6(), ec);
  if (!ec) probe.set_option(asio::ip::v6_only(false), ec);
  if (!ec) probe.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) return asio::ip::address_v4::any();
  return asio::ip::address_v6::any();
}

Result<asio::ip::address> resolveHost(asio::io_context& io, const std::string& host) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return addr;
  tcp::resolver r(io);
  auto res = r.resolve(host, "", ec);
  if (ec || res.empty()) return Error("cannot resolve " + host + ": " + net::ErrorText(ec));
  return res.begin()->endpoint().address();
}

}  // namespace

std::string PeerText(const asio::ip::address& addr, std::uint16_t port) {
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return JoinHostPort(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), port);
    }
  }
  return JoinHostPort(addr.to_string(), port);
}

std::string SourceOf(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_string();
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

namespace {

std::string joinWith(std::string_view scheme, std::string_view secret, std::string_view hostport) {
  static const char* hex = "0123456789ABCDEF";
  std::string s(scheme);
  s += "://";
  for (unsigned char c : secret) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      s += static_cast<char>(c);
    } else {
      s += '%';
      s += hex[c >> 4];
      s += hex[c & 0xf];
    }
  }
  s += '@';
  s += hostport;
  return s;
}

}  // namespace

std::string FormatJoin(std::string_view secret, std::string_view hostport) {
  return joinWith("cv1", secret, hostport);
}

std::string FormatSecureJoin(std::string_view secret, std::string_view hostport,
                             const std::array<std::uint8_t, 32>& publicKey) {
  return joinWith("cv1s", secret, hostport) + "/" + EncodeBase64Url(publicKey);
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever differs first.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

struct Relay::Impl {
  std::unique_ptr<SharedState> st;  // outlives the io_contexts and every coroutine in them
  // The event loops beyond the first, one thread each, kept running while
  // they have no session yet; declared before io so that they outlive the
  // accept in flight, which names one of them.
  std::vector<std::unique_ptr<asio::io_context>> more;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  // The first loop: the control port and the log's timer, plus its share of sessions.
  asio::io_context io{1};
  std::size_t nextLoop = 0;
  std::optional<tcp::acceptor> acc;
  std::optional<tcp::acceptor> metricsAcc;
  std::uint16_t port = 0;
  std::uint16_t metricsPort = 0;
  std::atomic<bool> stopping{false};
  std::string join;       // cv1s
  std::string plainJoin;  // cv1
  // Every session accepted, so that the ones still live when the relay is
  // destroyed can be closed: a session and its tunnels hold each other.
  std::vector<std::weak_ptr<AgentSession>> sessions;

  ~Impl() {
    if (!st) return;
    // The owner's log sink may already be gone: these closes go unlogged.
    st->log.SetSink([](std::string_view) {});
    st->onAgentLeft = nullptr;
    for (auto& w : sessions) {
      if (auto s = w.lock()) s->Close("relay stopped");
    }
  }

  // Summaries of repeated events are written at most this late.
  asio::awaitable<void> flushLog() {
    asio::steady_timer t(io);
    for (;;) {
      t.expires_after(std::chrono::seconds(5));
      auto [ec] = co_await t.async_wait(net::use_tuple);
      if (ec) co_return;
      st->log.Flush();
    }
  }

  // Sessions are dealt to the loops in turn and stay where they were put,
  // with everything they open, so that their data path takes no locks.
  asio::any_io_executor nextExecutor() {
    const std::size_t i = nextLoop++ % (more.size() + 1);
    return i == 0 ? io.get_executor() : more[i - 1]->get_executor();
  }

  asio::awaitable<void> acceptAgents() {
    asio::steady_timer backoff(io);
    for (;;) {
      // Accepted straight onto the loop the session will live on.
      auto [ec, sock] = co_await acc->async_accept(nextExecutor(), net::use_tuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        st->log("accept failed: " + net::ErrorText(ec));
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(net::use_tuple);
        continue;
      }
      asio::error_code pec;
      const auto peer = sock.remote_endpoint(pec);
      const std::string source = pec ? std::string("?") : SourceOf(peer.address());
      Admission::Refusal why{};
      auto ticket = st->admission.Admit(source, &why);
      if (!ticket.Held()) {
        // Refused before a byte is read, so the excess costs nothing.
        sock.close(pec);
        st->metrics.Refused(why == Admission::Refusal::Total
                                ? Metrics::Refusal::Unauthenticated
                                : Metrics::Refusal::UnauthenticatedSource);
        st->log.Repeated("refused connections", source,
                         "connection from " +
                             (pec ? source : PeerText(peer.address(), peer.port())) + " refused: " +
                             (why == Admission::Refusal::Total
                                  ? "too many connections without a Hello"
                                  : "too many connections without a Hello from that address"));
        continue;
      }
      auto loop = sock.get_executor();
      // Not make_shared: the weak reference kept below would hold the
      // whole session's memory after it ended.
      std::shared_ptr<AgentSession> session(
          new AgentSession(*st, std::move(sock), std::move(ticket), source));
      if (sessions.size() >= 64 && sessions.size() == sessions.capacity()) {
        std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      }
      sessions.push_back(session);
      asio::post(loop, [session] { session->Start(); });
    }
  }

  // Runs on the io thread; each session is told on its own.
  void shutdown() {
    if (stopping.exchange(true)) return;
    asio::error_code ec;
    acc->close(ec);
    if (metricsAcc) metricsAcc->close(ec);
    st->log("stopping: " + std::to_string(st->metrics.agents.Get()) + " agents told");
    for (auto& w : sessions) {
      if (auto s = w.lock()) asio::post(s->Executor(), [s] { s->Shutdown(); });
    }
    stopIfAllGone();
    asio::co_spawn(
        io, [this] { return cutOffLate(); }, asio::detached);
  }

  void stopIfAllGone() {
    if (st->metrics.agents.Get() == 0) io.stop();
  }

  // Agents that do not end their side in time are cut off as the relay is
  // destroyed.
  asio::awaitable<void> cutOffLate() {
    asio::steady_timer t(io, st->opts.StopGrace);
    co_await t.async_wait(net::use_tuple);
    if (const auto late = st->metrics.agents.Get(); late > 0) {
      st->log(std::to_string(late) + " agents did not end their side within " +
              FormatDuration(st->opts.StopGrace) + ": cut off");
    }
    io.stop();
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Relay::~Relay() = default;

Result<std::unique_ptr<Relay>> Relay::Start(Options opts) {
  if (opts.Secret.empty()) return Error("the relay needs a secret");
  if (opts.PortLow == 0 || opts.PortLow > opts.PortHigh) return Error("bad public port range");
  std::string host;
  std::uint16_t port = 0;
  if (!net::SplitHostPort(opts.Listen, host, port))
    return Error("bad listen address " + opts.Listen);

  auto impl = std::make_unique<Impl>();
  std::size_t loops = opts.Threads;
  if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 1; i < loops; ++i) {
    impl->more.push_back(std::make_unique<asio::io_context>(1));
    impl->idle.push_back(asio::make_work_guard(*impl->more.back()));
  }
  asio::ip::address listenAddr;
  if (isWildcard(host)) {
    listenAddr = host == "::" ? asio::ip::address(asio::ip::address_v6::any())
                              : asio::ip::address(asio::ip::address_v4::any());
  } else {
    auto a = resolveHost(impl->io, host);
    if (!a) return a.error();
    listenAddr = *a;
  }
  tcp::acceptor acc(impl->io);
  asio::error_code ec = net::Listen(acc, tcp::endpoint(listenAddr, port));
  if (ec) return Error("listen on " + opts.Listen + ": " + net::ErrorText(ec));
  impl->port = acc.local_endpoint(ec).port();

  asio::ip::address bindAddr;
  if (opts.Bind.empty()) {
    bindAddr = anyAddress(impl->io);
  } else {
    auto a = resolveHost(impl->io, opts.Bind);
    if (!a) return a.error();
    bindAddr = *a;
  }

  // Agents reach the control port, players the tunnels: without -public-host
  // each is named by where it actually listens.
  std::string machine;  // the machine's name, when one of them falls back to it
  auto advertised = [&](std::initializer_list<std::string> hosts) {
    if (!opts.PublicHost.empty()) return opts.PublicHost;
    for (const auto& h : hosts) {
      if (!isWildcard(h)) return h;
    }
    machine = asio::ip::host_name(ec);
    if (machine.empty()) machine = "localhost";
    return machine;
  };
  const std::string joinHost = advertised({host});
  const std::string tunnelHost = advertised({opts.Bind, host});

  auto key = opts.StaticKey ? proto::noise::KeyPairFromPrivate(*opts.StaticKey)
                            : proto::noise::GenerateKeyPair();
  if (!key) return Error::Wrap("relay key", key.error());

  const std::string hostport = JoinHostPort(joinHost, impl->port);
  impl->join = FormatSecureJoin(opts.Secret, hostport, key->pub);
  impl->plainJoin = FormatJoin(opts.Secret, hostport);
  impl->st = std::make_unique<SharedState>(std::move(opts), tunnelHost);
  impl->st->staticKey = *key;
  if (!machine.empty()) {
    impl->st->log("listening on all addresses: advertising this machine's name " + Quoted(machine) +
                  "; set -public-host to the name or address agents and players reach it by");
  }
  impl->st->bindAddr = bindAddr;
  if (!impl->st->opts.MetricsListen.empty()) {
    const std::string& where = impl->st->opts.MetricsListen;
    std::string mhost;
    std::uint16_t mport = 0;
    if (!net::SplitHostPort(where, mhost, mport)) return Error("bad metrics address " + where);
    auto maddr = isWildcard(mhost) ? Result<asio::ip::address>(anyAddress(impl->io))
                                   : resolveHost(impl->io, mhost);
    if (!maddr) return maddr.error();
    tcp::acceptor macc(impl->io);
    if (auto mec = net::Listen(macc, tcp::endpoint(*maddr, mport)); mec) {
      return Error("listen on " + where + " for metrics: " + net::ErrorText(mec));
    }
    impl->metricsPort = macc.local_endpoint(ec).port();
    impl->metricsAcc.emplace(std::move(macc));
  }
  // A wave of strangers leaves freed memory scattered over the heap. Once the
  // last is gone (and its handlers have run) it goes back to the system.
  impl->st->onQuiet = [raw = impl.get()] {
    asio::post(raw->io, [raw] {
      std::erase_if(raw->sessions, [](const auto& w) { return w.expired(); });
      asio::post(raw->io, [] { sys::ReturnFreeMemory(); });
    });
  };
  impl->acc.emplace(std::move(acc));
  Impl* raw = impl.get();
  // Sessions may leave on other threads; while stopping, the last one ends Run.
  impl->st->onAgentLeft = [raw] {
    if (raw->stopping.load()) asio::post(raw->io, [raw] { raw->stopIfAllGone(); });
  };
  asio::co_spawn(
      impl->io, [raw] { return raw->acceptAgents(); }, asio::detached);
  asio::co_spawn(
      impl->io, [raw] { return raw->flushLog(); }, asio::detached);
  if (raw->metricsAcc) {
    asio::co_spawn(
        impl->io, [raw] { return ServeMetrics(*raw->metricsAcc, raw->st->metrics); },
        asio::detached);
  }
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

std::string Relay::JoinString() const {
  return impl_->join;
}
std::string Relay::PlainJoinString() const {
  return impl_->plainJoin;
}
std::uint16_t Relay::Port() const {
  return impl_->port;
}
std::uint16_t Relay::MetricsPort() const {
  return impl_->metricsPort;
}

void Relay::Run() {
  impl_->st->log("listening on port " + std::to_string(impl_->port) + ", public ports " +
                 std::to_string(impl_->st->opts.PortLow) + "-" +
                 std::to_string(impl_->st->opts.PortHigh) + " on " +
                 impl_->st->bindAddr.to_string() + ", " + std::to_string(impl_->more.size() + 1) +
                 " threads");
  if (impl_->metricsAcc) {
    impl_->st->log("metrics on " + impl_->st->opts.MetricsListen + " (port " +
                   std::to_string(impl_->metricsPort) + "), GET /metrics");
  }
  std::vector<std::thread> threads;
  for (auto& loop : impl_->more) threads.emplace_back([l = loop.get()] { l->run(); });
  impl_->io.run();
  for (auto& loop : impl_->more) loop->stop();
  for (auto& t : threads) t.join();
}

void Relay::Stop() {
  impl_->io.stop();
  for (auto& loop : impl_->more) loop->stop();
}

void Relay::Shutdown() {
  asio::post(impl_->io, [raw = impl_.get()] { raw->shutdown(); });
}

void Relay::Log(const std::string& line) {
  asio::post(impl_->io, [raw = impl_.get(), line] { raw->st->log(line); });
}

}  // namespace corvale::relay
