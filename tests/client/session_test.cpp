// The established session: commands, the tunnel table across reconnects, and
// what a misbehaving relay may send.
#include <gtest/gtest.h>

#include "harness.h"

namespace corvale::client::testing {
namespace {

using Session = ConnectedClient;

TEST_F(Session, TableSurvivesReconnectAndIsAnnouncedAgain) {
  client->Send(CmdAddTunnel{"Tcp", 0, "127.0.0.1:25565"});
  client->Send(CmdAddTunnel{"Udp", 27015, "10.0.0.5:27015"});
  client->Send(CmdAddTunnel{"Tcp", 5000, deadTcpAddr()});
  for (std::uint32_t want : {1u, 2u, 3u}) {
    auto m = a->Read();
    ASSERT_TRUE(m.OpenTunnel.has_value());
    EXPECT_EQ(m.OpenTunnel->Tid, want);
  }
  a->SendAll({TunnelOk(1, "0.0.0.0:40001", "abc"), TunnelDeny(2, "port taken"), NewTcp(9, 3)});
  // The refused local dial answers with TcpClose, before or after the Pong.
  bool closed9 = false;
  for (const auto& m : a->Barrier()) closed9 |= m.TcpClose && m.TcpClose->Conn == 9;
  if (!closed9) {
    ASSERT_TRUE(a->ReadUntil([](const proto::ClientMsg& m) { return m.TcpClose.has_value(); }));
  }
  auto s = client->Snapshot();
  ASSERT_EQ(s.Tunnels.size(), 3u);
  EXPECT_EQ(s.Tunnels[0].State, TunnelOpen);
  EXPECT_EQ(s.Tunnels[0].PublicPort, 40001);
  EXPECT_EQ(s.Tunnels[0].Bound, "0.0.0.0:40001");
  EXPECT_EQ(s.Tunnels[0].Slug, "abc");
  EXPECT_EQ(s.Tunnels[1].State, TunnelFailed);
  EXPECT_EQ(s.Tunnels[1].Error, "port taken");
  EXPECT_EQ(s.Tunnels[1].Proto, "Udp");
  EXPECT_EQ(s.Tunnels[2].State, TunnelPending);
  EXPECT_EQ(s.Tunnels[2].Conns, 1u);
  EXPECT_EQ(CountHolding(s.Logs, "requesting Tcp :0 \xE2\x86\x92 :25565"), 1);
  EXPECT_EQ(CountHolding(s.Logs, "requesting Udp :27015 \xE2\x86\x92 10.0.0.5:27015"), 1);
  EXPECT_EQ(CountHolding(s.Logs, "tunnel 1 open on 0.0.0.0:40001 (abc)"), 1);
  EXPECT_EQ(CountHolding(s.Logs, "tunnel 2 denied: port taken"), 1);

  // Removing: an unknown id is silent; ids are never reused.
  client->Send(CmdRemoveTunnel{99});
  client->Send(CmdRemoveTunnel{2});
  client->Send(CmdAddTunnel{"Tcp", 7000, "127.0.0.1:7000"});
  // Commands and relay messages are separate sources: wait for the effects.
  auto m1 = a->Read();
  ASSERT_TRUE(m1.CloseTunnel.has_value());
  EXPECT_EQ(m1.CloseTunnel->Tid, 2u);
  auto m2 = a->Read();
  ASSERT_TRUE(m2.OpenTunnel.has_value());
  EXPECT_EQ(m2.OpenTunnel->Tid, 4u);
  EXPECT_TRUE(a->Barrier().empty());
  s = client->Snapshot();
  EXPECT_EQ(CountHolding(s.Logs, "removed tunnel 2"), 1);
  EXPECT_EQ(CountHolding(s.Logs, "removed tunnel 99"), 0);

  // The relay drops the connection; the next session asks again for every
  // tunnel, first and in table order, with the port it was bound to.
  a->Close();
  auto b = relay.AcceptHello();
  ASSERT_NE(b, nullptr);
  b->Send(HelloOk());
  struct Want {
    std::uint32_t tid;
    const char* proto;
    std::uint16_t port;
  } wants[] = {{1, "Tcp", 40001}, {3, "Tcp", 5000}, {4, "Tcp", 7000}};
  for (const auto& w : wants) {
    auto m = b->Read();
    ASSERT_TRUE(m.OpenTunnel.has_value());
    EXPECT_EQ(m.OpenTunnel->Tid, w.tid);
    EXPECT_EQ(m.OpenTunnel->Proto, w.proto);
    EXPECT_EQ(m.OpenTunnel->PublicPort, w.port);
  }
  EXPECT_TRUE(b->Barrier().empty());
  s = client->Snapshot();
  for (const auto& t : s.Tunnels) {
    EXPECT_EQ(t.State, TunnelPending) << t.Tid;
    EXPECT_EQ(t.Bound, "");
    EXPECT_EQ(t.Slug, "");
    EXPECT_EQ(t.Error, "");
    EXPECT_EQ(t.Conns, 0u);
  }
}

// More tunnels than the outbound queue holds are re-announced in full, and
// commands sent while no session ran are carried out after the re-announce,
// in order; the 33rd of them was dropped.
TEST_F(Session, LargeTableAndCommandsQueuedWhileOffline) {
  std::vector<CmdAddTunnel> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(CmdAddTunnel{"Tcp", static_cast<std::uint16_t>(20000 + i), "127.0.0.1:1"});
  auto ids = addTunnels(client, *a, many);
  ASSERT_EQ(ids.size(), 300u);
  EXPECT_EQ(ids.back(), 300u);

  a->Close();
  auto b = relay.AcceptHello();
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 33; ++i)
    client->Send(CmdAddTunnel{"Udp", static_cast<std::uint16_t>(1000 + i), "127.0.0.1:2"});
  b->Send(HelloOk());
  for (std::uint32_t tid = 1; tid <= 300; ++tid) {
    auto m = b->Read();
    ASSERT_TRUE(m.OpenTunnel.has_value());
    ASSERT_EQ(m.OpenTunnel->Tid, tid);
    EXPECT_EQ(m.OpenTunnel->PublicPort, 20000 + tid - 1);
  }
  for (std::uint32_t k = 0; k < 32; ++k) {
    auto m = b->Read();
    ASSERT_TRUE(m.OpenTunnel.has_value());
    EXPECT_EQ(m.OpenTunnel->Tid, 301 + k);
    EXPECT_EQ(m.OpenTunnel->Proto, "Udp");
    EXPECT_EQ(m.OpenTunnel->PublicPort, 1000 + k);
  }
  EXPECT_TRUE(b->Barrier().empty());
  EXPECT_EQ(client->Snapshot().Tunnels.size(), 332u);
}

// Nothing a relay sends may bring the agent down; a frame it cannot read
// ends the session and the agent reconnects.
TEST_F(Session, HostileRelayInput) {
  TcpEcho echo;
  addTunnels(client, *a, {CmdAddTunnel{"Tcp", 7000, echo.Addr()}});

  a->SendAll({
      TunnelOk(1, ""),
      TunnelOk(1, "host"),
      TunnelOk(1, "host:"),
      TunnelOk(1, "[::1]:70000"),
      TunnelOk(1, "h:12ab"),
      TunnelOk(77, "x:1"),                      // unknown tunnel: logged only
      NewTcp(5, 99),                            // unknown tunnel: one TcpClose back
      NewTcp(6, 1, std::string(200000, 'p')),   // huge peer text
      UdpData(99, "p:1", proto::Bytes(10, 1)),  // unknown tunnel: dropped
      TcpData(12345, {1, 2}),
      TcpClose(12345),  // unknown connection
      HelloOk(),
      HelloDeny("late"),  // handshake messages after the handshake
      TcpClose(6),
  });
  auto before = a->Barrier();
  int closes5 = 0;
  for (const auto& m : before) closes5 += m.TcpClose && m.TcpClose->Conn == 5;
  EXPECT_EQ(closes5, 1);
  auto s = client->Snapshot();
  EXPECT_EQ(s.Status, StatusConnected);
  ASSERT_EQ(s.Tunnels.size(), 1u);
  EXPECT_EQ(s.Tunnels[0].Bound, "h:12ab");
  EXPECT_EQ(s.Tunnels[0].PublicPort, 12);
  EXPECT_EQ(s.Tunnels[0].Conns, 1u);
  EXPECT_EQ(CountHolding(s.Logs, "tunnel 77 open on x:1 (s)"), 1);
  EXPECT_EQ(CountHolding(s.Logs, "conn 5 "), 0);
  EXPECT_EQ(CountHolding(s.Logs, "conn 6 from ppp"), 1);
  EXPECT_EQ(s.BytesDown, 0u);
  for (const auto& l : s.Logs) EXPECT_LT(l.size(), 4096u);

  // An announced length beyond the limit: the session ends, the agent dials again.
  a->SendRaw({0x00, 0x10, 0x00, 0x01});
  ASSERT_TRUE(client.WaitLog("session ended: frame too large: 1048577"));
  EXPECT_EQ(client->Snapshot().StatusMsg, "frame too large: 1048577");
  auto b = relay.AcceptHello();
  ASSERT_NE(b, nullptr);
}

}  // namespace
}  // namespace corvale::client::testing
