// A local service that falls behind, without flow control: its bytes wait in
// its own queue while the session goes on; a moment's stall loses nothing, a
// service that stops reading loses its connection alone.
#include <gtest/gtest.h>

#include <future>

#include "harness.h"

namespace corvale::client::testing {
namespace {

// Well beyond what the kernel buffers towards the service (also where the
// listener's small receive buffer is not inherited, as under wine: 4 MiB
// sent plus 6 MiB received), and within the session's 16 MiB budget.
constexpr std::size_t kTotal = 12 * 1024 * 1024;
constexpr std::size_t kChunk = 65536;

// A service that reads nothing until the gate opens, then reads to the end
// of the stream and reports what it got.
struct GatedSink {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<proto::Bytes> got;
  bool gateOpen = false;

  void Open() {
    if (!gateOpen) gate.set_value();
    gateOpen = true;
  }
  LocalTcpServer::Handler Handler() {
    return [this](tcp::socket s) -> asio::awaitable<void> {
      opened.wait();  // blocks this service's own io thread only
      proto::Bytes data;
      std::vector<std::uint8_t> buf(65536);
      asio::error_code ec;
      while (!ec) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      got.set_value(std::move(data));
      co_return;
    };
  }
};

struct StallFixture {
  GatedSink sink;
  // A small receive buffer, so the agent's queue is what fills up.
  LocalTcpServer svc{sink.Handler(), {.rcvbuf = 4096}};
  ScriptedRelay relay;
  RunningClient client{relayConfig(relay)};
  std::unique_ptr<AgentConn> agent = relay.AcceptReady();
  proto::Bytes payload = randomBytes(kTotal, 11);
  std::jthread sender;

  StallFixture() {
    if (agent) addTunnels(client, *agent, {CmdAddTunnel{"Tcp", 0, svc.Addr()}});
  }
  ~StallFixture() {
    sink.Open();  // never leave the service's thread blocked
    if (sender.joinable()) sender.join();
  }
  // Connection 1: all of payload, the relay's end of stream, then a Ping.
  void SendAll() {
    sender = std::jthread([this] {
      agent->Send(NewTcp(1, 1));
      for (std::size_t off = 0; off < kTotal; off += kChunk) {
        agent->Send(
            TcpData(1, proto::Bytes(payload.begin() + static_cast<std::ptrdiff_t>(off),
                                    payload.begin() + static_cast<std::ptrdiff_t>(off + kChunk))));
      }
      agent->Send(TcpClose(1));
      agent->Send(Ping());
    });
  }
  // While the service is behind, the agent still answers the Ping queued
  // after the data, and resets nothing.
  void ExpectAnswering() {
    auto next = agent->ReadUntil([](const proto::ClientMsg& m) { return m.Pong || m.TcpClose; });
    ASSERT_TRUE(next.has_value()) << "the agent waited on its stalled service";
    EXPECT_TRUE(next->Pong) << "connection reset while its service was only behind";
  }
};

TEST(Stall, BriefStallLosesNothing) {
  StallFixture f;
  ASSERT_NE(f.agent, nullptr);
  f.SendAll();
  f.ExpectAnswering();
  f.sink.Open();
  auto got = f.sink.got.get_future();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  proto::Bytes data = got.get();
  EXPECT_EQ(data.size(), kTotal);
  EXPECT_EQ(fnv1a(data), fnv1a(f.payload));
  for (const auto& l : (*f.client).Snapshot().Logs)
    EXPECT_EQ(l.find("reset"), std::string::npos) << l;
  EXPECT_EQ((*f.client).Snapshot().BytesDown, kTotal);
}

// A service that takes nothing for the stall limit loses its connection,
// with an abort it can tell from a clean end; the session goes on.
TEST(Stall, ServiceThatStopsReadingIsResetAlone) {
#ifdef _WIN32
  // Under wine the writes to the stalled service keep completing, so the
  // agent never sees it fall behind; the POSIX runs cover the reset. To be
  // checked on a real Windows stack.
  GTEST_SKIP() << "writes to a stalled service keep completing under wine";
#endif
  StallFixture f;
  ASSERT_NE(f.agent, nullptr);
  f.SendAll();
  f.ExpectAnswering();
  auto reset = f.agent->ReadUntil(
      [](const proto::ClientMsg& m) { return m.TcpClose && m.TcpClose->Conn == 1; });
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(f.client.WaitLog("conn 1 reset: local service stopped reading"));
  f.sink.Open();
  auto got = f.sink.got.get_future();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  EXPECT_LT(got.get().size(), kTotal);
  EXPECT_TRUE(f.agent->Barrier().empty());
}

// Cancelling ends Run at once while a connection's bytes wait for its
// service, well before the stall limit.
TEST(Stall, CancelWhileServiceBehindEndsRunAtOnce) {
  StallFixture f;
  ASSERT_NE(f.agent, nullptr);
  f.SendAll();
  f.ExpectAnswering();
  EXPECT_TRUE(f.client.Stop(std::chrono::duration_cast<ms>(detail::kLocalStallLimit) - 1s));
}

}  // namespace
}  // namespace corvale::client::testing
