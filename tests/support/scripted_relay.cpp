/*
 * Stands in for the relay in tests: ScriptedRelay listens on a loopback port the system picks, and
 * each accepted connection becomes an AgentConn. An AgentConn keeps a non-blocking socket and a
 * byte buffer that collects partial frames across reads. Every read and write first waits on poll
 * through ready, with a deadline, so a silent or stuck agent fails the test instead of hanging it.
 * Barrier and AcceptReady build on these reads and writes.
 */
#include "support/scripted_relay.h"

#include <gtest/gtest.h>

#include <asio/write.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace corvale::testing {

namespace {

using Clock = std::chrono::steady_clock;

// True only when poll reports the event; a time-out (0) and an error (-1) both give false.
bool ready(int fd, bool write, Ms limit) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(fd);
  p.events = write ? POLLWRNORM : POLLRDNORM;
  return WSAPoll(&p, 1, static_cast<int>(limit.count())) > 0;
#else
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
#endif
}

Ms left(Clock::time_point deadline) {
  // Negative once the deadline has passed; callers treat a count of zero or less as a time-out.
  return std::chrono::duration_cast<Ms>(deadline - Clock::now());
}

}  // namespace

bool readable(int fd, Ms limit) {
  return ready(fd, false, limit);
}

// ---- AgentConn ----

AgentConn::AgentConn(asio::ip::tcp::socket s) : sock_(std::move(s)) {
  // Sends small frames at once instead of holding them back to be joined with later writes.
  sock_.set_option(asio::ip::tcp::no_delay(true));
  // Writes wait for room with a limit, so an agent that stops reading
  // fails the test instead of hanging it.
  sock_.non_blocking(true);
}

std::optional<proto::Bytes> AgentConn::ReadBody(Ms limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // buf_ may already hold a whole frame from an earlier read, so it is scanned before any wait
    // on the socket.
    auto scan = proto::ScanFrame(buf_);
    if (!scan.ok()) {
      ADD_FAILURE() << "agent sent a bad frame: " << scan.error().text();
      return std::nullopt;
    }
    if (scan->kind == proto::FrameScan::Ready) {
      proto::Bytes body(scan->body.begin(), scan->body.end());
      // The frame takes 4 bytes before its body, so a 10-byte body removes 14 bytes, leaving any
      // following frame at the front.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + body.size()));
      return body;
    }
    auto wait = left(deadline);
    if (wait.count() <= 0 || !readable(static_cast<int>(sock_.native_handle()), wait))
      return std::nullopt;
    std::uint8_t tmp[65536];
    asio::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(tmp), ec);
    // poll can report readiness that a read then finds empty; the loop goes back and waits again.
    if (ec == asio::error::would_block) continue;
    // End of stream shows up as an error here, so a closed agent gives nullopt.
    if (ec) return std::nullopt;
    buf_.insert(buf_.end(), tmp, tmp + n);
  }
}

proto::ClientMsg AgentConn::Read(Ms limit) {
  proto::ClientMsg m;
  auto body = ReadBody(limit);
  if (!body) {
    ADD_FAILURE() << "no message from the agent";
    // A default message is returned so the test can carry on; the failure is already recorded.
    return m;
  }
  Status st = proto::unmarshal(*body, m);
  EXPECT_TRUE(st.ok()) << st.error().text();
  return m;
}

std::optional<proto::ClientMsg> AgentConn::ReadUntil(
    const std::function<bool(const proto::ClientMsg&)>& pred, Ms limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto wait = left(deadline);
    if (wait.count() <= 0) return std::nullopt;
    // Each read gets only the time left, so the whole search stays within limit; a frame that does
    // not decode ends it without a test failure.
    auto body = ReadBody(wait);
    if (!body) return std::nullopt;
    proto::ClientMsg m;
    if (!proto::unmarshal(*body, m).ok()) return std::nullopt;
    if (pred(m)) return m;
  }
}

bool AgentConn::WaitClosed(Ms limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto wait = left(deadline);
    if (wait.count() <= 0 || !readable(static_cast<int>(sock_.native_handle()), wait)) return false;
    std::uint8_t tmp[65536];
    asio::error_code ec;
    sock_.read_some(asio::buffer(tmp), ec);
    // Data is thrown away; any error other than would_block, end of stream included, counts as
    // closed.
    if (ec && ec != asio::error::would_block) return true;
  }
}

bool AgentConn::Send(const proto::ServerMsg& m) {
  return SendAll({m});
}

bool AgentConn::SendAll(const std::vector<proto::ServerMsg>& msgs) {
  proto::Bytes out;
  for (const auto& m : msgs) {
    Status st = proto::AppendFrame(out, m);
    EXPECT_TRUE(st.ok()) << st.error().text();
    if (!st.ok()) return false;
  }
  // All frames go out in one buffer, so the agent can receive them in a single read.
  return SendRaw(out);
}

bool AgentConn::SendRaw(const proto::Bytes& bytes) {
  return SendRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool AgentConn::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    asio::error_code ec;
    std::size_t n = sock_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block) {
      // Waits up to kWait for room in the send buffer, then retries the rest; a partial write is
      // handled by remove_prefix below.
      if (ready(static_cast<int>(sock_.native_handle()), true, kWait)) continue;
      ADD_FAILURE() << "the agent stopped reading";
      return false;
    }
    // An agent that has gone away is what some tests wait for; a sender still
    // running then sees the closed connection. Anything else is a fault.
    if (ec) {
      if (ec != asio::error::broken_pipe && ec != asio::error::connection_reset)
        ADD_FAILURE() << ec.message();
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

void AgentConn::Close() {
  asio::error_code ignored;
  sock_.close(ignored);
}

std::optional<std::vector<proto::ClientMsg>> AgentConn::TryBarrier(Ms limit) {
  if (!Send(Ping())) return std::nullopt;
  std::vector<proto::ClientMsg> before;
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto wait = left(deadline);
    auto body = wait.count() > 0 ? ReadBody(wait) : std::nullopt;
    if (!body) return std::nullopt;
    proto::ClientMsg m;
    EXPECT_TRUE(proto::unmarshal(*body, m).ok());
    // Only a message with Pong and no other field counts as the barrier; anything else, Pongs
    // carrying more included, is kept in order.
    if (m.Pong && !m.Hello && !m.OpenTunnel && !m.CloseTunnel && !m.TcpData && !m.TcpClose &&
        !m.UdpData) {
      return before;
    }
    before.push_back(std::move(m));
  }
}

std::vector<proto::ClientMsg> AgentConn::Barrier(Ms limit) {
  auto before = TryBarrier(limit);
  if (!before) {
    ADD_FAILURE() << "no Pong from the agent";
    return {};
  }
  return std::move(*before);
}

// ---- ScriptedRelay ----

ScriptedRelay::ScriptedRelay()
    : acc_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

std::string ScriptedRelay::Addr() const {
  return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port());
}

std::unique_ptr<AgentConn> ScriptedRelay::Accept(Ms limit) {
  // Waiting with poll first keeps the blocking accept from stalling past limit.
  if (!readable(static_cast<int>(acc_.native_handle()), limit)) return nullptr;
  asio::error_code ec;
  asio::ip::tcp::socket s(ioc_);
  acc_.accept(s, ec);
  if (ec) return nullptr;
  return std::make_unique<AgentConn>(std::move(s));
}

bool ScriptedRelay::NoPendingConnection() {
  // A zero limit makes poll return at once.
  return !readable(static_cast<int>(acc_.native_handle()), Ms(0));
}

std::unique_ptr<AgentConn> ScriptedRelay::AcceptHello(Ms limit) {
  auto a = Accept(limit);
  if (!a) {
    ADD_FAILURE() << "the agent did not connect";
    return nullptr;
  }
  EXPECT_TRUE(a->Read().Hello.has_value());
  return a;
}

std::unique_ptr<AgentConn> ScriptedRelay::AcceptReady(Ms limit) {
  auto a = AcceptHello(limit);
  // The result of Send is not checked; a failed write other than a broken pipe or reset has
  // already been reported.
  if (a) a->Send(HelloOk());
  return a;
}

}  // namespace corvale::testing
