// The real tunnel client against the real relay, with local services and
// public clients on loopback.
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "support/scripted_agent.h"

namespace corvale::testing {
namespace {

using client::CmdAddTunnel;
using client::StatusConnected;
using client::TunnelFailed;
using client::TunnelOpen;

// Defaults match the secret the in-process relay is expected to use.
client::Config ConfigFor(const std::string& addr, const std::string& secret = "test-secret",
                         const std::string& name = "itest") {
  return client::Config{addr, secret, name};
}

TEST(EndToEnd, TcpEchoOfTenMiB) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok()) << r.error();
  EchoServices local;
  Agent a(ConfigFor(r.Addr()));
  ASSERT_TRUE(a.WaitStatus(StatusConnected));
  const std::uint16_t port = AddOpen(a, 1, "Tcp", local.TcpAddr());
  EchoThrough(port, Pattern(10u << 20, 1));
  auto snap = a->Snapshot();
  // At least the 10 MiB sent each way; the counters may include more than the payload.
  EXPECT_GE(snap.BytesUp, 10u << 20);
  EXPECT_GE(snap.BytesDown, 10u << 20);
}

TEST(EndToEnd, HundredParallelTcpConnections) {
  auto o = InProcessRelay::Defaults();
  o.MaxConnsPerAddress = 100;  // every public client here comes from 127.0.0.1
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  EchoServices local;
  Agent a(ConfigFor(r.Addr()));
  const std::uint16_t port = AddOpen(a, 1, "Tcp", local.TcpAddr());
  std::vector<std::thread> workers;
  for (int i = 0; i < 100; ++i) {
    // Each worker uses its own length and pattern seed, so crossed connections would show as wrong
    // content or length.
    workers.emplace_back([port, i] { EchoThrough(port, Pattern(64 * 1024 + i, 100 + i)); });
  }
  for (auto& w : workers) w.join();
  auto t = a.WaitTunnel(1, TunnelOpen);
  ASSERT_TRUE(t);
  // The tunnel counts every one of the 100 accepted connections.
  EXPECT_EQ(t->Conns, 100u);
}

TEST(EndToEnd, UdpRoundTripFromTwoPeers) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  EchoServices local;
  Agent a(ConfigFor(r.Addr()));
  const std::uint16_t port = AddOpen(a, 1, "Udp", local.UdpAddr());
  Datagrams p1, p2;
  for (int round = 0; round < 3; ++round) {
    for (auto* p : {&p1, &p2}) {
      const std::string msg =
          "round " + std::to_string(round) + " from " + std::to_string(p->Port());
      ASSERT_TRUE(p->SendTo(port, msg));
      auto d = p->Recv();
      ASSERT_TRUE(d) << msg;
      EXPECT_EQ(d->first, msg);
      // Each reply must come from the tunnel's public port, for both peers in every round.
      EXPECT_EQ(d->second, port);
    }
  }
}

TEST(EndToEnd, WrongSecretIsDenied) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  Agent a(ConfigFor(r.Addr(), "not the secret"));
  ASSERT_TRUE(a.WaitStatus(client::StatusDenied));
  // The plaintext link reports "bad secret", unlike the encrypted link's "wrong secret".
  EXPECT_EQ(a->Snapshot().StatusMsg, "bad secret");
  ASSERT_TRUE(WaitUntil([&] { return a.Done(); }));
  EXPECT_TRUE(a.Result()->error().Is(client::kDenied));
}

TEST(EndToEnd, RefusedPortsCarryTheReason) {
  Listener taken;
  ASSERT_TRUE(taken.ok());
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  EchoServices local;
  Agent a(ConfigFor(r.Addr()));
  // A port held by a local Listener must fail as in use; port 80 lies below the allowed range.
  a->Send(CmdAddTunnel{"Tcp", taken.Port(), local.TcpAddr()});
  a->Send(CmdAddTunnel{"Tcp", 80, local.TcpAddr()});
  // Tunnel ids follow the order of the add commands, 1 then 2.
  auto inUse = a.WaitTunnel(1, TunnelFailed);
  auto outOfRange = a.WaitTunnel(2, TunnelFailed);
  ASSERT_TRUE(inUse && outOfRange);
  EXPECT_EQ(inUse->Error, "port " + std::to_string(taken.Port()) + " in use");
  EXPECT_EQ(outOfRange->Error, "port out of range (allowed 1024-65535)");
}

TEST(EndToEnd, RestartedRelayGetsTheSameTunnelsBack) {
  EchoServices local;
  // Both relays use ports no other socket on the machine gets by chance.
  const std::uint16_t port = StablePort();
  ASSERT_NE(port, 0);
  const std::vector<std::string> args = StableRelayArgs(port, "restart-secret");
  auto first = std::make_unique<RelayProcess>(args);
  ASSERT_TRUE(first->ok());
  const std::string addr = first->Addr();
  // Without a relay key the printed join string is the plaintext cv1 form with the secret and
  // address.
  EXPECT_EQ(first->Join(), "cv1://restart-secret@" + addr);

  Agent a(ConfigFor(addr, "restart-secret"));
  const std::uint16_t tcpPort = AddOpen(a, 1, "Tcp", local.TcpAddr());
  const std::uint16_t udpPort = AddOpen(a, 2, "Udp", local.UdpAddr());

  EXPECT_EQ(first->Stop(), 0);
  first.reset();
  RelayProcess second(args);
  ASSERT_TRUE(second.ok());

  // Until the agent notices the first relay is gone, its snapshot still shows
  // the old session's open tunnels: wait for each tunnel's second opening.
  ASSERT_TRUE(a.WaitFor(
      [&](const client::Snapshot& s) {
        return s.Status == StatusConnected && s.Tunnels.size() == 2 &&
               s.Tunnels[0].State == TunnelOpen && s.Tunnels[1].State == TunnelOpen &&
               CountHolding(s.Logs, " tunnel 1 open on ") == 2 &&
               CountHolding(s.Logs, " tunnel 2 open on ") == 2;
      },
      10000ms))
      << [&] {
           // On failure, every log line of the agent is printed to show how far reconnection got.
           std::string log;
           for (const auto& l : a->Snapshot().Logs) log += l + "\n";
           return log;
         }();
  auto snap = a->Snapshot();
  EXPECT_EQ(snap.Tunnels[0].PublicPort, tcpPort);
  EXPECT_EQ(snap.Tunnels[1].PublicPort, udpPort);
  EchoThrough(tcpPort, "after the restart");
}

TEST(EndToEnd, DeadConnectionIsTakenOverWithTheSamePorts) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  EchoServices local;
  // The agent reaches the relay only through CutProxy, so the test can sever the link.
  CutProxy path(r.Port());
  Agent a(ConfigFor(path.Addr()));
  const std::uint16_t port = AddOpen(a, 1, "Tcp", local.TcpAddr());

  // The agent loses its connection; the relay still holds the old session.
  path.Cut();
  ASSERT_TRUE(a.WaitStatus(client::StatusDisconnected));
  // After the cut the agent reconnects under the same name and must end up connected with the
  // tunnel open again.
  ASSERT_TRUE(a.WaitFor([](const client::Snapshot& s) {
    return s.Status == StatusConnected && s.Tunnels.size() == 1 && s.Tunnels[0].State == TunnelOpen;
  }));
  EXPECT_TRUE(r.WaitLog("replaced by a new connection with the same name"));
  // The takeover keeps the tunnel's public port.
  EXPECT_EQ(a->Snapshot().Tunnels[0].PublicPort, port);
  EchoThrough(port, "after the takeover");
}

TEST(EndToEnd, GarbageFromOneAgentLeavesAnotherAlone) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  EchoServices local;
  Agent a(ConfigFor(r.Addr()));
  const std::uint16_t port = AddOpen(a, 1, "Tcp", local.TcpAddr());

  Stream s = Stream::Connect(port);
  ASSERT_TRUE(s.ok());
  // Three bad agents, each greeted correctly and then sending junk; after each, the good tunnel
  // must still echo.
  for (int i = 0; i < 3; ++i) {
    ScriptedAgent bad(r.Port());
    auto ok = bad.Hello(std::string("test-secret"), "bad-" + std::to_string(i));
    ASSERT_TRUE(ok.ok() && ok->HelloOk);
    // Rounds 0 and 1 send the bytes 0, 0, 0, 8 and eight pattern bytes; round 2 swaps in four 0xff
    // bytes and three more.
    proto::Bytes garbage = {0, 0, 0, 8};
    for (auto c : Pattern(8, i)) garbage.push_back(static_cast<std::uint8_t>(c));
    if (i == 2) garbage = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
    ASSERT_TRUE(bad.SendRaw(garbage));
    EXPECT_TRUE(bad.SeesClose());

    const std::string msg = "message " + std::to_string(i);
    ASSERT_TRUE(s.WriteAll(msg));
    EXPECT_EQ(s.ReadString(msg.size()), msg);
  }
  // The healthy agent's session survived all three bad agents.
  EXPECT_EQ(a->Snapshot().Status, StatusConnected);
}

}  // namespace
}  // namespace corvale::testing
