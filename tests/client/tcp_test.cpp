// TCP forwarding between the scripted relay and real local services.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "harness.h"
#include "net/token.h"

namespace corvale::client::testing {
namespace {

struct Stream {
  proto::Bytes data;
  bool closed = false;
  bool dataAfterClose = false;
};

// Reads agent messages until every listed connection has sent TcpClose.
// Bytes received so far, for a sender that keeps a window.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes = 0;
  void add(std::size_t n) {
    std::lock_guard lock(mu);
    bytes += n;
    cv.notify_all();
  }
  bool waitAtLeast(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return bytes >= n; });
  }
};

// progress, when given, follows the number of data bytes received.
std::map<std::uint64_t, Stream> collect(AgentConn& a, const std::set<std::uint64_t>& conns,
                                        ms limit = 60s, Progress* progress = nullptr) {
  std::map<std::uint64_t, Stream> out;
  std::size_t open = conns.size();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (open > 0) {
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    auto body = left.count() > 0 ? a.ReadBody(left) : std::nullopt;
    if (!body) {
      ADD_FAILURE() << open << " connections still open";
      break;
    }
    proto::ClientMsg m;
    EXPECT_TRUE(proto::unmarshal(*body, m).ok());
    if (m.TcpData && conns.count(m.TcpData->Conn)) {
      auto& s = out[m.TcpData->Conn];
      if (s.closed) s.dataAfterClose = true;
      if (m.TcpData->Data)
        s.data.insert(s.data.end(), m.TcpData->Data->begin(), m.TcpData->Data->end());
      if (progress != nullptr && m.TcpData->Data) progress->add(m.TcpData->Data->size());
    } else if (m.TcpClose && conns.count(m.TcpClose->Conn)) {
      auto& s = out[m.TcpClose->Conn];
      if (!s.closed) --open;
      s.closed = true;
    }
  }
  return out;
}

struct Fixture {
  ScriptedRelay relay;
  std::unique_ptr<RunningClient> client;
  std::unique_ptr<AgentConn> agent;

  // Connects and adds one Tcp tunnel per local address (ids 1, 2, ...).
  explicit Fixture(const std::vector<std::string>& locals) {
    client = std::make_unique<RunningClient>(relayConfig(relay));
    agent = relay.AcceptReady();
    if (!agent) return;
    std::vector<CmdAddTunnel> cmds;
    for (const auto& l : locals) cmds.push_back(CmdAddTunnel{"Tcp", 0, l});
    addTunnels(*client, *agent, cmds);
  }
};

TEST(Tcp, BulkEchoIsByteExactBothWays) {
  TcpEcho echo;
  Fixture f({echo.Addr()});
  ASSERT_NE(f.agent, nullptr);
  const std::size_t total = 10 * 1024 * 1024;
  const proto::Bytes payload = randomBytes(total, 7);
  // The protocol has no per-connection window, so a relay that outruns a
  // momentarily descheduled local service gets the connection reset. This
  // test is about exactness, so the scripted relay keeps a window of its own.
  Progress echoed;
  std::jthread sender([&] {
    f.agent->Send(NewTcp(1, 1));
    for (std::size_t off = 0; off < total; off += 60000) {
      if (off > 1024 * 1024) echoed.waitAtLeast(off - 1024 * 1024);
      std::size_t n = std::min<std::size_t>(60000, total - off);
      f.agent->Send(TcpData(1, proto::Bytes(payload.begin() + off, payload.begin() + off + n)));
    }
    f.agent->Send(TcpClose(1));
  });
  auto got = collect(*f.agent, {1}, 60s, &echoed);
  sender.join();
  EXPECT_EQ(got[1].data.size(), total);
  EXPECT_EQ(fnv1a(got[1].data), fnv1a(payload));
  EXPECT_FALSE(got[1].dataAfterClose);
  auto s = (*f.client)->Snapshot();
  EXPECT_EQ(s.BytesUp, total);
  EXPECT_EQ(s.BytesDown, total);
  EXPECT_EQ(s.Tunnels[0].Conns, 1u);
}

TEST(Tcp, HundredConnectionsAtOnce) {
  TcpEcho echo;
  Fixture f({echo.Addr()});
  ASSERT_NE(f.agent, nullptr);
  const int conns = 100;
  const std::size_t per = 64 * 1024;
  std::map<std::uint64_t, proto::Bytes> sent;
  for (int c = 1; c <= conns; ++c) sent[c] = randomBytes(per, 1000 + c);
  std::jthread sender([&] {
    std::vector<proto::ServerMsg> opens;
    for (int c = 1; c <= conns; ++c) opens.push_back(NewTcp(c, 1));
    f.agent->SendAll(opens);
    // Interleave the connections chunk by chunk.
    for (std::size_t off = 0; off < per; off += 16384) {
      std::vector<proto::ServerMsg> round;
      for (int c = 1; c <= conns; ++c) {
        round.push_back(
            TcpData(c, proto::Bytes(sent[c].begin() + off, sent[c].begin() + off + 16384)));
      }
      f.agent->SendAll(round);
    }
    std::vector<proto::ServerMsg> closes;
    for (int c = 1; c <= conns; ++c) closes.push_back(TcpClose(c));
    f.agent->SendAll(closes);
  });
  std::set<std::uint64_t> ids;
  for (int c = 1; c <= conns; ++c) ids.insert(c);
  auto got = collect(*f.agent, ids);
  sender.join();
  for (int c = 1; c <= conns; ++c) {
    EXPECT_EQ(got[c].data.size(), per) << c;
    EXPECT_EQ(fnv1a(got[c].data), fnv1a(sent[c])) << c;
  }
  auto s = (*f.client)->Snapshot();
  EXPECT_EQ(s.BytesUp, conns * per);
  EXPECT_EQ(s.BytesDown, conns * per);
  EXPECT_EQ(s.Tunnels[0].Conns, static_cast<std::uint32_t>(conns));
  EXPECT_EQ(echo.Accepted(), conns);
}

// The local service speaks first and closes: TcpClose follows its last byte.
TEST(Tcp, LocalCloseEndsTheConnection) {
  LocalTcpServer greeter([](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(std::string("hello from local")), net::use_tuple);
    s.close();
  });
  Fixture f({greeter.Addr()});
  ASSERT_NE(f.agent, nullptr);
  f.agent->Send(NewTcp(3, 1, "198.51.100.7:4444"));
  auto got = collect(*f.agent, {3});
  EXPECT_EQ(got[3].data, text("hello from local"));
  auto s = (*f.client)->Snapshot();
  EXPECT_EQ(s.BytesUp, 16u);
  bool logged = false;
  for (const auto& l : s.Logs) {
    logged |=
        l.ends_with("conn 3 from 198.51.100.7:4444 \xE2\x86\x92 :" + greeter.Addr().substr(10));
  }
  EXPECT_TRUE(logged);
}

// A local service that reads to the end and only then answers: the relay's
// TcpClose arrives while chunks are still queued; they are all written, and
// the close is a half-close, so the answer still comes back.
TEST(Tcp, RelayCloseFlushesThenHalfCloses) {
  LocalTcpServer counter([](tcp::socket s) -> asio::awaitable<void> {
    proto::Bytes all;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::use_tuple);
      all.insert(all.end(), buf.begin(), buf.begin() + n);
      if (ec) break;
    }
    std::string reply = std::to_string(all.size()) + " " + std::to_string(fnv1a(all));
    co_await asio::async_write(s, asio::buffer(reply), net::use_tuple);
    s.close();
  });
  Fixture f({counter.Addr()});
  ASSERT_NE(f.agent, nullptr);
  std::vector<proto::ServerMsg> msgs{NewTcp(8, 1)};
  proto::Bytes sent;
  for (int i = 0; i < 20; ++i) {
    proto::Bytes chunk = randomBytes(1000 + i, i);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    msgs.push_back(TcpData(8, chunk));
  }
  msgs.push_back(TcpClose(8));
  f.agent->SendAll(msgs);
  auto got = collect(*f.agent, {8});
  EXPECT_EQ(got[8].data, text(std::to_string(sent.size()) + " " + std::to_string(fnv1a(sent))));
  EXPECT_EQ((*f.client)->Snapshot().BytesDown, sent.size());
}

TEST(Tcp, RefusedConnections) {
  const std::string dead = deadTcpAddr();
  Fixture f({dead});
  ASSERT_NE(f.agent, nullptr);

  // Local dial fails: TcpClose, and by then the line with the full address.
  f.agent->Send(NewTcp(4, 1));
  auto m = f.agent->Read();
  ASSERT_TRUE(m.TcpClose.has_value());
  EXPECT_EQ(m.TcpClose->Conn, 4u);
  auto s = (*f.client)->Snapshot();
  bool logged = false;
  for (const auto& l : s.Logs)
    logged |= l.find("conn 4 dial " + dead + " failed: ") != std::string::npos;
  EXPECT_TRUE(logged);

  // Late data for the failed connection is dropped quietly, and a tunnel
  // that does not exist gets one TcpClose and no log line.
  std::vector<proto::ServerMsg> late;
  for (int i = 0; i < 100; ++i) late.push_back(TcpData(4, {1, 2, 3}));
  late.push_back(NewTcp(5, 42));
  f.agent->SendAll(late);
  auto before = f.agent->Barrier();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(before[0].TcpClose.has_value());
  EXPECT_EQ(before[0].TcpClose->Conn, 5u);
  auto after = (*f.client)->Snapshot();
  EXPECT_EQ(after.Logs.size(), s.Logs.size());
  EXPECT_EQ(after.BytesDown, 0u);
  EXPECT_EQ(after.Tunnels[0].Conns, 1u);
}

// A local service that stops reading gets its connection reset instead of
// silently losing bytes; the other connections keep flowing.
TEST(Tcp, StalledLocalServiceIsResetOthersFlow) {
  std::mutex mu;
  std::optional<LocalTcpServer> sink;  // outlives the socket it accepted
  std::shared_ptr<tcp::socket> stalled;
  sink.emplace(
      [&](tcp::socket s) -> asio::awaitable<void> {
        std::lock_guard lock(mu);
        stalled = std::make_shared<tcp::socket>(std::move(s));  // kept, never read by the service
        co_return;
      },
      ServerOptions{.rcvbuf = 4096});
  TcpEcho echo;
  Fixture f({sink->Addr(), echo.Addr()});
  ASSERT_NE(f.agent, nullptr);
  f.agent->SendAll({NewTcp(1, 1), NewTcp(2, 2), TcpData(2, text("before"))});
  auto first = f.agent->ReadUntil(
      [](const proto::ClientMsg& m) { return m.TcpData && m.TcpData->Conn == 2; });
  ASSERT_TRUE(first.has_value());

  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    const proto::Bytes chunk(256 * 1024, 0x5a);
    for (int i = 0; i < 2000 && !stop; ++i) f.agent->Send(TcpData(1, chunk));
  });
  auto reset = f.agent->ReadUntil(
      [](const proto::ClientMsg& m) { return m.TcpClose && m.TcpClose->Conn == 1; }, 60s);
  stop = true;
  flood.join();
  ASSERT_TRUE(reset.has_value()) << "the stalled connection was never reset";
  EXPECT_TRUE((*f.client).WaitLog("conn 1 reset: local service too slow"));

  // The local service sees an abort, not a clean end of stream.
  std::shared_ptr<tcp::socket> s;
  {
    std::lock_guard lock(mu);
    s = stalled;
  }
  ASSERT_NE(s, nullptr);
  asio::error_code ec;
  std::vector<std::uint8_t> buf(1 << 20);
  while (!ec && readable(static_cast<int>(s->native_handle()), kWait))
    s->read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec && ec != asio::error::eof) << ec.message();

  // The other connection and the session are unaffected.
  f.agent->Send(TcpData(2, text("after")));
  auto again = f.agent->ReadUntil(
      [](const proto::ClientMsg& m) { return m.TcpData && m.TcpData->Conn == 2; });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->TcpData->Data, text("after"));
  EXPECT_EQ((*f.client)->Snapshot().Status, StatusConnected);
}

// A burst of many small frames for one healthy connection arrives faster
// than any single local write: it must all be delivered, never reset.
TEST(Tcp, BurstOfSmallFramesIsDelivered) {
  TcpEcho echo;
  Fixture f({echo.Addr()});
  ASSERT_NE(f.agent, nullptr);
  std::vector<proto::ServerMsg> burst{NewTcp(1, 1)};
  proto::Bytes sent;
  for (int i = 0; i < 1000; ++i) {
    proto::Bytes chunk = randomBytes(100, 5000 + i);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    burst.push_back(TcpData(1, chunk));
  }
  burst.push_back(TcpClose(1));
  f.agent->SendAll(burst);
  auto got = collect(*f.agent, {1});
  EXPECT_EQ(got[1].data.size(), sent.size());
  EXPECT_EQ(fnv1a(got[1].data), fnv1a(sent));
  for (const auto& l : (*f.client)->Snapshot().Logs)
    EXPECT_EQ(l.find("reset"), std::string::npos) << l;
}

// A relay that reuses a live connection id replaces the old connection: the
// old one is dropped without a TcpClose that would hit the new one.
TEST(Tcp, ReusedConnectionIdReplacesTheOld) {
  TcpEcho echo;
  Fixture f({echo.Addr()});
  ASSERT_NE(f.agent, nullptr);
  f.agent->SendAll({NewTcp(7, 1), TcpData(7, text("first"))});
  auto m = f.agent->Read();
  ASSERT_TRUE(m.TcpData.has_value());
  EXPECT_EQ(*m.TcpData->Data, text("first"));
  f.agent->SendAll({NewTcp(7, 1), TcpData(7, text("second"))});
  m = f.agent->Read();
  ASSERT_TRUE(m.TcpData.has_value()) << "expected data, not a close";
  EXPECT_EQ(*m.TcpData->Data, text("second"));
  EXPECT_EQ(echo.Accepted(), 2);
  EXPECT_EQ((*f.client)->Snapshot().Tunnels[0].Conns, 2u);
}

}  // namespace
}  // namespace corvale::client::testing

namespace corvale::client::testing {
namespace {

// A relay that stops reading fills out, and the event loop then waits on
// it; cancelling must still end Run.
TEST(Tcp, CancelWhileRelayStopsReading) {
  LocalTcpServer flood([](tcp::socket s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(1 << 20, 0x61);
    for (;;) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), net::use_tuple);
      if (ec) co_return;
    }
  });
  Fixture f({flood.Addr()});
  ASSERT_NE(f.agent, nullptr);
  f.agent->Send(NewTcp(1, 1));
  // Wait until the agent has queued far more than the relay socket holds.
  ASSERT_TRUE(f.agent->ReadUntil([](const proto::ClientMsg& m) { return m.TcpData.has_value(); })
                  .has_value());
  std::vector<proto::ServerMsg> pings(300, Ping());
  f.agent->SendAll(pings);
  ASSERT_TRUE(f.client->Stop(kWait)) << "Run did not end";
}

}  // namespace
}  // namespace corvale::client::testing
