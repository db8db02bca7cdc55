// The flow-control extension on the agent's side: the credit counting, the
// negotiation both ways, and a window held in each direction.
#include <gtest/gtest.h>

#include <future>

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "harness.h"
#include "net/token.h"

namespace corvale::client::testing {
namespace {

using detail::kFlowWindow;

proto::ServerMsg HelloOkFlow(std::uint32_t window) {
  proto::ServerMsg m = HelloOk();
  m.HelloOk->FlowWindow = window;
  return m;
}

bool isExtension(const proto::ClientMsg& m) {
  return m.Flow.has_value() || m.TcpAck.has_value();
}

using FlowNegotiation = ConnectedClient;

// A relay that does not offer the extension never sees its messages, in a
// session that moves data both ways.
TEST_F(FlowNegotiation, RelayWithoutOfferGetsBaseProtocolOnly) {
  TcpEcho echo;
  addTunnels(client, *a, {CmdAddTunnel{"Tcp", 0, echo.Addr()}});
  const proto::Bytes payload = randomBytes(512 * 1024, 3);
  a->Send(NewTcp(1, 1));
  for (std::size_t off = 0; off < payload.size(); off += 65536)
    a->Send(TcpData(1, proto::Bytes(payload.begin() + static_cast<std::ptrdiff_t>(off),
                                    payload.begin() + static_cast<std::ptrdiff_t>(off + 65536))));
  std::size_t echoed = 0;
  while (echoed < payload.size()) {
    auto m = a->Read();
    ASSERT_FALSE(isExtension(m));
    if (m.TcpData && m.TcpData->Data) echoed += m.TcpData->Data->size();
  }
  for (const auto& m : a->Barrier()) EXPECT_FALSE(isExtension(m));
  EXPECT_FALSE(client.WaitLog("flow control on", 0ms));
}

struct FlowFixture {
  static constexpr std::uint32_t kRelayWindow = 64 * 1024;
  ScriptedRelay relay;
  RunningClient client{relayConfig(relay)};
  std::unique_ptr<AgentConn> a;

  // Hello, HelloOk with the offer, then the Flow that must come first, before
  // the tunnels (ids 1, 2, ... in the order of locals; asked for before the
  // agent connected) are requested.
  explicit FlowFixture(const std::vector<std::string>& locals) {
    for (const auto& l : locals) (*client).Send(CmdAddTunnel{"Tcp", 0, l});
    a = relay.Accept();
    if (!a) return;
    EXPECT_TRUE(a->Read().Hello.has_value());
    a->Send(HelloOkFlow(kRelayWindow));
    auto first = a->Read();
    EXPECT_TRUE(first.Flow.has_value()) << "Flow is not the first frame";
    if (first.Flow) {
      EXPECT_EQ(first.Flow->Window, kFlowWindow);
    }
    for (std::uint32_t tid = 1; tid <= locals.size(); ++tid) {
      auto open = a->Read();
      EXPECT_TRUE(open.OpenTunnel.has_value());
      a->Send(TunnelOk(tid, "127.0.0.1:1"));
    }
  }
  // Data bytes of conn until n have come; TcpAcks are summed into acked.
  std::size_t readData(std::uint64_t conn, std::size_t n, std::size_t* acked = nullptr) {
    std::size_t got = 0;
    while (got < n) {
      auto m = a->Read();
      if (m.TcpData && m.TcpData->Conn == conn && m.TcpData->Data) got += m.TcpData->Data->size();
      if (m.TcpAck && acked) *acked += m.TcpAck->Bytes;
      if (m.TcpClose || (!m.TcpData && !m.TcpAck)) {
        ADD_FAILURE() << "unexpected message while reading data";
        break;
      }
    }
    return got;
  }
};

// The service's upload stops at the relay's window and goes on per ack; an
// ack beyond what was sent resets that connection.
TEST(FlowWindow, UploadWaitsForTheRelaysAcks) {
  const proto::Bytes upload = randomBytes(4 * FlowFixture::kRelayWindow, 5);
  LocalTcpServer svc([&](tcp::socket s) -> asio::awaitable<void> {
    asio::error_code ec;
    asio::write(s, asio::buffer(upload), ec);
    std::vector<std::uint8_t> buf(4096);
    while (!ec) s.read_some(asio::buffer(buf), ec);  // until the agent lets go
    co_return;
  });
  FlowFixture f({svc.Addr()});
  ASSERT_NE(f.a, nullptr);
  f.a->Send(NewTcp(1, 1));
  EXPECT_EQ(f.readData(1, f.kRelayWindow), f.kRelayWindow) << "more than the window in flight";
  for (const auto& m : f.a->Barrier()) EXPECT_FALSE(m.TcpData) << "data beyond the window";
  f.a->Send(TcpAck(1, f.kRelayWindow / 2));
  EXPECT_EQ(f.readData(1, f.kRelayWindow / 2), f.kRelayWindow / 2);
  for (const auto& m : f.a->Barrier()) EXPECT_FALSE(m.TcpData) << "data beyond the window";

  f.a->Send(TcpAck(1, f.kRelayWindow + 1));
  auto reset = f.a->ReadUntil([](const proto::ClientMsg& m) { return m.TcpClose.has_value(); });
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->TcpClose->Conn, 1u);
  EXPECT_TRUE(f.client.WaitLog("conn 1 reset: relay acknowledged more than was sent"));
}

// The agent acknowledges exactly what its service took, and resets a
// connection the relay overruns.
TEST(FlowWindow, DownloadIsAcknowledgedAsWrittenAndOverrunsReset) {
  std::promise<std::size_t> taken;
  LocalTcpServer sink([&](tcp::socket s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    asio::error_code ec;
    std::size_t n = 0;
    while (!ec) n += s.read_some(asio::buffer(buf), ec);
    taken.set_value(n);
    co_return;
  });
  // Accepted and never read: the socket lives in the handler's frame, which
  // the server's own io_context ends (a socket kept outside would outlive it).
  LocalTcpServer deaf(
      [](tcp::socket s) -> asio::awaitable<void> {
        asio::steady_timer forever(s.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(net::use_tuple);
      },
      ServerOptions{.rcvbuf = 4096});
  FlowFixture f({sink.Addr(), deaf.Addr()});
  ASSERT_NE(f.a, nullptr);

  constexpr std::size_t kChunk = 65536;
  auto sendWindowOf = [&](std::uint64_t conn, std::size_t bytes) {
    std::vector<proto::ServerMsg> ms;
    // In frames of at most a chunk: an ack may cover more than one frame holds.
    for (std::size_t sent = 0; sent < bytes; sent += kChunk)
      ms.push_back(TcpData(conn, proto::Bytes(std::min(kChunk, bytes - sent), 0x42)));
    f.a->SendAll(ms);
  };
  auto ackedFor = [&](std::uint64_t conn, std::size_t want) {
    std::size_t acked = 0;
    while (acked < want) {
      auto m = f.a->ReadUntil([&](const proto::ClientMsg& x) { return x.TcpAck.has_value(); });
      if (!m) break;
      EXPECT_EQ(m->TcpAck->Conn, conn);
      acked += m->TcpAck->Bytes;
    }
    return acked;
  };
  f.a->Send(NewTcp(1, 1));
  sendWindowOf(1, kFlowWindow);
  EXPECT_EQ(ackedFor(1, kFlowWindow), kFlowWindow);
  sendWindowOf(1, kFlowWindow / 2);
  EXPECT_EQ(ackedFor(1, kFlowWindow / 2), kFlowWindow / 2);
  for (const auto& m : f.a->Barrier()) EXPECT_FALSE(m.TcpAck) << "acknowledged more than sent";
  f.a->Send(TcpClose(1));
  auto got = taken.get_future();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(got.get(), kFlowWindow + kFlowWindow / 2);

  f.a->Send(NewTcp(2, 2));
  // The kernel takes a little of it first, and the agent rightly acks that:
  // each ack is answered with as much again, so the overrun stands.
  sendWindowOf(2, kFlowWindow + kChunk);
  for (;;) {
    auto m = f.a->Read();
    ASSERT_FALSE(HasFailure()) << "no reset came";
    if (m.TcpClose && m.TcpClose->Conn == 2) break;
    ASSERT_FALSE(m.TcpData) << "the deaf service sent nothing";
    if (m.TcpAck && m.TcpAck->Conn == 2) sendWindowOf(2, m.TcpAck->Bytes);
  }
  EXPECT_TRUE(f.client.WaitLog("conn 2 reset: relay sent beyond the window"));
}

}  // namespace
}  // namespace corvale::client::testing
