// What one slow or hostile party can do to the others through the relay:
// flow control per connection, bounds per agent and per address, UDP peers
// kept by use, and resets when an agent's session dies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "steps.h"

namespace corvale::testing {
namespace {

// An agent past its handshake that turned flow control on with its own window.
ScriptedAgent FlowAgent(InProcessRelay& r, std::uint32_t window, std::uint32_t relayWindow) {
  ScriptedAgent a(r.Port());
  auto m = a.Hello(std::string("test-secret"), "flow");
  EXPECT_TRUE(m.ok() && m->HelloOk);
  if (m.ok() && m->HelloOk) {
    EXPECT_EQ(m->HelloOk->FlowWindow, relayWindow);
  }
  EXPECT_TRUE(a.Send(agent::Flow(window)));
  return a;
}

bool Ack(ScriptedAgent& a, std::uint64_t conn, std::uint32_t n) {
  return a.Send(agent::TcpAck(conn, n));
}

// True when the stream ends with a reset (not an orderly end) within limit.
bool SeesReset(Stream& s, Ms limit = 5000ms) {
  char buf[4096];
  for (;;) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    ssize_t r = ::recv(s.fd(), buf, sizeof buf, 0);
    if (r == 0) return false;
    if (r < 0) return errno == ECONNRESET;
  }
}

TEST(Negotiation, AgentWithoutFlowGetsOnlyTheBaseBytes) {
  auto o = InProcessRelay::Defaults();
  o.FlowWindow = 64 * 1024;  // small, so the transfer below would cross it many times
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  ScriptedAgent a(r.Port());
  ASSERT_TRUE(a.Send(agent::Hello("test-secret", "plain")));
  auto first = a.NextFrame();
  ASSERT_TRUE(first.ok());
  proto::ServerMsg ok;
  ok.HelloOk = proto::HelloOk{1, 64 * 1024};
  EXPECT_EQ(*first, *proto::marshal(ok)) << "HelloOk carries the offer and nothing else";

  const std::uint16_t port = OpenTcp(a, 1);
  // Named apart: a lambda cannot capture a structured binding (clang 14).
  auto pc = Connect(a, port);
  Stream& pub = pc.first;
  const proto::NewTcpConn nc = pc.second;
  const std::string up = Pattern(1 << 20, 1), down = Pattern(1 << 20, 2);
  std::thread writer([&pub, &up] { pub.WriteAll(up); });
  for (std::size_t off = 0; off < down.size(); off += 60000) {
    ASSERT_TRUE(a.Data(nc.Conn, down.substr(off, 60000)));
  }
  std::size_t got = 0;
  while (got < up.size()) {
    auto body = a.NextFrame();
    ASSERT_TRUE(body.ok()) << body.error().text();
    proto::ServerMsg m;
    ASSERT_TRUE(proto::unmarshal(*body, m));
    ASSERT_FALSE(m.TcpAck) << "TcpAck to an agent that never sent Flow";
    EXPECT_EQ(*body, *proto::marshal(m)) << "a frame holds more than its base keys";
    if (m.TcpData) got += m.TcpData->Data->size();
  }
  writer.join();
  EXPECT_EQ(Fnv(pub.ReadString(down.size(), 10000ms)), Fnv(down));
}

// The agent is the sender: a public client that stops reading gets no more
// acknowledgements, so the agent stops; nothing is reset, nothing lost.
TEST(FlowControl, SlowPublicClientWithholdsCreditNotTheSession) {
  constexpr std::uint32_t kWindow = 256 * 1024;
  auto o = InProcessRelay::Defaults();
  o.FlowWindow = kWindow;
  o.ConnBufferLimit = 64 * 1024;  // would reset at once if credit were not in use
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = FlowAgent(r, 1 << 20, kWindow);
  const std::uint16_t port = OpenTcp(a, 1);
  // Named apart: a lambda cannot capture a structured binding (clang 14).
  auto pc = Connect(a, port);
  Stream& pub = pc.first;
  const proto::NewTcpConn nc = pc.second;
  auto [other, oc] = Connect(a, port);

  // More than the kernel's buffers on both sides of the public socket hold.
  const std::string all = Pattern(24 << 20, 3);
  std::size_t sent = 0, acked = 0;
  // Sends while there is credit; else waits for an acknowledgement (false: none within limit).
  auto step = [&](Ms limit) {
    if (sent < all.size() && sent - acked < kWindow) {
      const std::size_t n =
          std::min({std::size_t{60000}, kWindow - (sent - acked), all.size() - sent});
      EXPECT_TRUE(a.Data(nc.Conn, all.substr(sent, n)));
      sent += n;
      return true;
    }
    for (;;) {
      auto m = a.Next(limit);
      if (!m) return false;
      EXPECT_FALSE(m->TcpClose) << "the slow connection was closed";
      if (!m->TcpAck || m->TcpAck->Conn != nc.Conn) continue;
      acked += m->TcpAck->Bytes;
      EXPECT_LE(acked, sent);
      return true;
    }
  };
  while (sent < all.size() && step(1000ms)) {
  }
  ASSERT_LT(sent, all.size()) << "everything acknowledged while the client read nothing";
  EXPECT_EQ(sent - acked, kWindow);
  // The session is not held up meanwhile.
  ASSERT_TRUE(a.Data(oc.Conn, "other"));
  EXPECT_EQ(other.ReadString(5, 1000ms), "other");

  std::string got;
  std::thread reader([&] { got = pub.ReadString(all.size(), 20000ms); });
  while (acked < all.size()) ASSERT_TRUE(step(5000ms)) << "stuck at " << acked;
  reader.join();
  EXPECT_EQ(got.size(), all.size());
  EXPECT_EQ(Fnv(got), Fnv(all));
  for (const auto& l : r.Lines()) EXPECT_EQ(l.find("reset"), std::string::npos) << l;
}

// The relay is the sender: it keeps to the agent's window and reads the
// public socket again only as acknowledgements come back.
TEST(FlowControl, RelaySendsNoMoreThanTheAgentsWindow) {
  constexpr std::uint32_t kAgentWindow = 64 * 1024;
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = FlowAgent(r, kAgentWindow, InProcessRelay::Defaults().FlowWindow);
  const std::uint16_t port = OpenTcp(a, 1);
  // Named apart: a lambda cannot capture a structured binding (clang 14).
  auto pc = Connect(a, port);
  Stream& pub = pc.first;
  const proto::NewTcpConn nc = pc.second;
  const std::string all = Pattern(1 << 20, 4);
  std::thread writer([&pub, &all] { pub.WriteAll(all); });
  std::string got;
  std::size_t unacked = 0;
  bool waited = false;
  while (got.size() < all.size()) {
    if (unacked == kAgentWindow) {
      // The first time the window is spent, nothing more comes until an
      // acknowledgement; afterwards the test acknowledges at once.
      if (!waited) {
        EXPECT_FALSE(a.NextNonPing(300ms).ok()) << "data beyond the window";
      }
      waited = true;
      ASSERT_TRUE(Ack(a, nc.Conn, kAgentWindow));
      unacked = 0;
    }
    auto m = a.NextNonPing();
    ASSERT_TRUE(m.ok() && m->TcpData) << (m.ok() ? "" : m.error().text());
    unacked += m->TcpData->Data->size();
    ASSERT_LE(unacked, kAgentWindow);
    got += Str(m->TcpData->Data);
  }
  writer.join();
  EXPECT_EQ(Fnv(got), Fnv(all));
}

TEST(FlowControl, BreakingTheRulesResetsThatConnectionOnly) {
  auto o = InProcessRelay::Defaults();
  o.FlowWindow = 1000;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = FlowAgent(r, 1 << 20, 1000);
  const std::uint16_t port = OpenTcp(a, 1);
  auto [keep, kc] = Connect(a, port);
  struct Case {
    std::string name;
    std::function<bool(std::uint64_t)> breakIt;
    std::string log;
  } cases[] = {
      {"acknowledges what was never sent", [&](std::uint64_t c) { return Ack(a, c, 1); },
       "reset: agent acknowledged more than was sent"},
      {"sends beyond the window",
       [&](std::uint64_t c) { return a.Data(c, std::string(1001, 'x')); },
       "reset: agent sent beyond its window"},
  };
  for (const auto& c : cases) {
    auto [pub, nc] = Connect(a, port);
    ASSERT_TRUE(c.breakIt(nc.Conn)) << c.name;
    auto m = a.NextNonPing();
    ASSERT_TRUE(m.ok() && m->TcpClose) << c.name;
    EXPECT_EQ(m->TcpClose->Conn, nc.Conn);
    EXPECT_TRUE(SeesReset(pub)) << c.name;
    EXPECT_TRUE(r.WaitLog("conn " + std::to_string(nc.Conn) + " " + c.log)) << c.name;
  }
  ASSERT_TRUE(a.Data(kc.Conn, "fine"));
  EXPECT_EQ(keep.ReadString(4), "fine");
}

// No session ends in order: the public client must not take a cut-off
// download for a complete one.
TEST(AbnormalEnd, PublicClientsAreResetWhenTheAgentDies) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t port = OpenTcp(a, 1);
  auto [pub, nc] = Connect(a, port);
  ASSERT_TRUE(a.Data(nc.Conn, "partial"));
  EXPECT_EQ(pub.ReadString(7), "partial");
  a.stream().Close();
  EXPECT_TRUE(SeesReset(pub));
}

TEST(FairShares, OneAddressCannotTakeEveryConnection) {
  auto o = InProcessRelay::Defaults();
  o.MaxConnsPerAddress = 3;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t port = OpenTcp(a, 1);
  std::vector<std::pair<Stream, proto::NewTcpConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect(a, port));
  for (int i = 0; i < 5; ++i) {
    Stream extra = Stream::Connect(port);
    EXPECT_TRUE(extra.SeesEnd()) << "connection " << i << " over the limit";
  }
  // Another address still gets in; the refused ones were never announced.
  Stream fresh = Stream::ConnectFrom("127.0.0.2", port);
  ASSERT_TRUE(fresh.ok());
  auto m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->NewTcpConn);
  EXPECT_EQ(m->NewTcpConn->Peer.rfind("127.0.0.2:", 0), 0u);
  int logged = 0;
  for (const auto& l : r.Lines()) logged += l.find("refused on tunnel 1") != std::string::npos;
  EXPECT_EQ(logged, 1) << "one line per burst";

  // A slot that frees up can be taken again.
  const std::uint64_t gone = held[0].second.Conn;
  held[0].first.Close();
  m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpClose);
  ASSERT_TRUE(a.CloseConn(gone));
  ASSERT_TRUE(r.WaitLog("conn " + std::to_string(gone) + " closed"));
  auto [again, ac] = Connect(a, port);
  EXPECT_GT(ac.Conn, 0u);
}

TEST(UdpPeers, AnActivePeerOutlivesAFloodOfNewOnes) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  auto ok = a.Open(1, "Udp", 0);
  ASSERT_TRUE(ok.ok() && ok->TunnelOk);
  const std::uint16_t port = PortOf(ok->TunnelOk->Bound);
  Datagrams player;
  const std::string playerText = "127.0.0.1:" + std::to_string(player.Port());
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 250; ++i) {
      Datagrams stranger;
      ASSERT_TRUE(stranger.SendTo(port, "new"));
    }
    ASSERT_TRUE(player.SendTo(port, "alive"));
    // The batch has been read once the player's datagram, sent last, comes through.
    for (;;) {
      auto m = a.NextNonPing();
      ASSERT_TRUE(m.ok() && m->UdpData) << "batch " << batch;
      if (m->UdpData->Peer == playerText) break;
    }
  }
  ASSERT_TRUE(a.Send(agent::UdpData(1, playerText, "hi")));
  auto d = player.Recv();
  ASSERT_TRUE(d) << "the active player was forgotten among 5,000 new peers";
  EXPECT_EQ(d->first, "hi");
  EXPECT_EQ(d->second, port);
}

TEST(UdpPeers, IdlePeersAreForgotten) {
  auto o = InProcessRelay::Defaults();
  o.UdpIdle = 300ms;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  auto ok = a.Open(1, "Udp", 0);
  ASSERT_TRUE(ok.ok() && ok->TunnelOk);
  Datagrams peer;
  ASSERT_TRUE(peer.SendTo(PortOf(ok->TunnelOk->Bound), "hello"));
  auto m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->UdpData);
  const auto reply = agent::UdpData(1, m->UdpData->Peer, "x");
  // Replies keep the peer fresh while they arrive; once the peer has been
  // quiet past the limit on both sides, replies stop.
  ASSERT_TRUE(a.Send(reply));
  ASSERT_TRUE(peer.Recv());
  EXPECT_TRUE(WaitUntil([&] { return !peer.Recv(500ms); }, 5000ms));
  ASSERT_TRUE(a.Send(reply));
  EXPECT_FALSE(peer.Recv(200ms));
}

// An agent that sends requests and reads nothing fills its own queue and is
// dropped; meanwhile every other agent is answered promptly.
TEST(DeafAgent, OthersAreAnsweredThroughout) {
  auto o = InProcessRelay::Defaults();
  o.OutboundLimit = 64 * 1024;
  o.OutboundHardLimit = 1 << 20;
  InProcessRelay r(o, false);  // the spam's refusals are not kept
  ASSERT_TRUE(r.ok());
  proto::Bytes burst;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(proto::AppendFrame(burst, agent::Open(1, "Tcp")));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> dropped{0};
  std::thread deaf([&] {
    while (!stop) {
      ScriptedAgent d(r.Port());
      // What the kernel would hold for it is not what the test is about.
      int small = 4096;
      ::setsockopt(d.stream().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (!d.Send(agent::Hello("test-secret", "deaf"))) continue;
      while (!stop && d.SendRaw(burst)) {
      }
      if (!stop) ++dropped;
    }
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  int probes = 0;
  while (std::chrono::steady_clock::now() < end) {
    ScriptedAgent p(r.Port());
    ASSERT_TRUE(p.Send(agent::Hello("test-secret", "probe" + std::to_string(probes))));
    auto m = p.Next(1000ms);
    ASSERT_TRUE(m.ok() && m->HelloOk)
        << "probe " << probes << ": " << (m.ok() ? "" : m.error().text());
    ASSERT_TRUE(p.Send(agent::Open(1, "Udp")));
    m = p.NextNonPing(1000ms);
    ASSERT_TRUE(m.ok() && m->TunnelOk) << "probe " << probes;
    ++probes;
  }
  stop = true;
  deaf.join();
  EXPECT_GT(dropped.load(), 0) << "the deaf agent was never disconnected";
}

}  // namespace
}  // namespace corvale::testing
