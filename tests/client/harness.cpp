#include "harness.h"

#include <gtest/gtest.h>

#include <random>

#include <asio/write.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace corvale::client::testing {

bool readable(int fd, ms limit) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(fd);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, static_cast<int>(limit.count())) > 0;
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
#endif
}

// ---- AgentConn ----

AgentConn::AgentConn(tcp::socket s) : sock_(std::move(s)) {
  sock_.set_option(tcp::no_delay(true));
}

std::optional<proto::Bytes> AgentConn::ReadBody(ms limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto scan = proto::ScanFrame(buf_);
    if (!scan.ok()) {
      ADD_FAILURE() << "agent sent a bad frame: " << scan.error().text();
      return std::nullopt;
    }
    if (scan->kind == proto::FrameScan::Ready) {
      proto::Bytes body(scan->body.begin(), scan->body.end());
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + body.size()));
      return body;
    }
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(static_cast<int>(sock_.native_handle()), left))
      return std::nullopt;
    std::uint8_t tmp[65536];
    asio::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(tmp), ec);
    if (ec) return std::nullopt;
    buf_.insert(buf_.end(), tmp, tmp + n);
  }
}

proto::ClientMsg AgentConn::Read(ms limit) {
  proto::ClientMsg m;
  auto body = ReadBody(limit);
  if (!body) {
    ADD_FAILURE() << "no message from the agent";
    return m;
  }
  Status st = proto::unmarshal(*body, m);
  EXPECT_TRUE(st.ok()) << st.error().text();
  return m;
}

std::optional<proto::ClientMsg> AgentConn::ReadUntil(
    const std::function<bool(const proto::ClientMsg&)>& pred, ms limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto body = ReadBody(left);
    if (!body) return std::nullopt;
    proto::ClientMsg m;
    if (!proto::unmarshal(*body, m).ok()) return std::nullopt;
    if (pred(m)) return m;
  }
}

bool AgentConn::WaitClosed(ms limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(static_cast<int>(sock_.native_handle()), left)) return false;
    std::uint8_t tmp[65536];
    asio::error_code ec;
    sock_.read_some(asio::buffer(tmp), ec);
    if (ec) return true;
  }
}

void AgentConn::Send(const proto::ServerMsg& m) {
  SendAll({m});
}

void AgentConn::SendAll(const std::vector<proto::ServerMsg>& msgs) {
  proto::Bytes out;
  for (const auto& m : msgs) {
    Status st = proto::AppendFrame(out, m);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  SendRaw(out);
}

bool AgentConn::SendRaw(const proto::Bytes& bytes) {
  asio::error_code ec;
  asio::write(sock_, asio::buffer(bytes), ec);
  // An agent that has gone away is what some tests wait for; a sender still
  // running then sees the closed connection. Anything else is a fault.
  if (ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset) {
    ADD_FAILURE() << ec.message();
  }
  return !ec;
}

void AgentConn::Close() {
  asio::error_code ignored;
  sock_.close(ignored);
}

std::vector<proto::ClientMsg> AgentConn::Barrier(ms limit) {
  Send(Ping());
  std::vector<proto::ClientMsg> before;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    auto body = left.count() > 0 ? ReadBody(left) : std::nullopt;
    if (!body) {
      ADD_FAILURE() << "no Pong from the agent";
      return before;
    }
    proto::ClientMsg m;
    EXPECT_TRUE(proto::unmarshal(*body, m).ok());
    if (m.Pong && !m.Hello && !m.OpenTunnel && !m.CloseTunnel && !m.TcpData && !m.TcpClose &&
        !m.UdpData) {
      return before;
    }
    before.push_back(std::move(m));
  }
}

// ---- ScriptedRelay ----

ScriptedRelay::ScriptedRelay()
    : acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

std::string ScriptedRelay::Addr() const {
  return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port());
}

std::unique_ptr<AgentConn> ScriptedRelay::Accept(ms limit) {
  if (!readable(static_cast<int>(const_cast<tcp::acceptor&>(acc_).native_handle()), limit))
    return nullptr;
  asio::error_code ec;
  tcp::socket s(ioc_);
  acc_.accept(s, ec);
  if (ec) return nullptr;
  return std::make_unique<AgentConn>(std::move(s));
}

bool ScriptedRelay::NoPendingConnection() {
  return !readable(static_cast<int>(acc_.native_handle()), ms(0));
}

std::unique_ptr<AgentConn> ScriptedRelay::AcceptReady(ms limit) {
  auto a = Accept(limit);
  if (!a) {
    ADD_FAILURE() << "the agent did not connect";
    return nullptr;
  }
  proto::ClientMsg hello = a->Read();
  EXPECT_TRUE(hello.Hello.has_value());
  a->Send(HelloOk());
  return a;
}

// ---- RunningClient ----

RunningClient::RunningClient(Config cfg) : client_(Client::New(std::move(cfg))) {
  std::promise<Status> p;
  done_ = p.get_future();
  thread_ = std::jthread(
      [c = client_, p = std::move(p)](std::stop_token st) mutable { p.set_value(c->Run(st)); });
}

RunningClient::~RunningClient() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool RunningClient::WaitLog(const std::string& text, ms limit) {
  return core().waitLog(
      [&](const std::deque<std::string>& logs) {
        for (const auto& l : logs) {
          if (l.find(text) != std::string::npos) return true;
        }
        return false;
      },
      limit);
}

std::optional<Status> RunningClient::Result(ms limit) {
  if (!done_.valid() || done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done_.get();
}

bool RunningClient::Stop(ms limit) {
  thread_.request_stop();
  return done_.valid() && done_.wait_for(limit) == std::future_status::ready;
}

Config relayConfig(const ScriptedRelay& relay, std::string secret, std::string name) {
  Config c;
  c.Relay = relay.Addr();
  c.Secret = std::move(secret);
  c.Name = std::move(name);
  return c;
}

std::vector<std::uint32_t> addTunnels(RunningClient& c, AgentConn& a,
                                      const std::vector<CmdAddTunnel>& cmds) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < cmds.size(); i += 32) {
    std::size_t n = std::min<std::size_t>(32, cmds.size() - i);
    for (std::size_t k = 0; k < n; ++k) c->Send(cmds[i + k]);
    for (std::size_t k = 0; k < n; ++k) {
      proto::ClientMsg m = a.Read();
      EXPECT_TRUE(m.OpenTunnel.has_value());
      if (m.OpenTunnel) ids.push_back(m.OpenTunnel->Tid);
    }
  }
  return ids;
}

std::string deadTcpAddr() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return "127.0.0.1:" + std::to_string(port);
}

proto::Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  proto::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::uint64_t fnv1a(const proto::Bytes& b, std::uint64_t h) {
  for (auto x : b) {
    h ^= x;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace corvale::client::testing
