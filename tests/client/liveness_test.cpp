// What the client tells about a relay or a local service that stops
// answering: the Hello reply's limit, the silence rule, and a tunnel's
// failing local service.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "harness.h"

namespace corvale::client::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string dialError(Client& c, std::size_t i = 0) {
  auto s = c.Snapshot();
  return i < s.Tunnels.size() ? s.Tunnels[i].DialError : "<no tunnel>";
}

TEST(Liveness, NoReplyToHelloIsAFailedAttempt) {
  ScriptedRelay relay;
  Config cfg = relayConfig(relay);
  cfg.HelloLimit = 300ms;
  RunningClient client(cfg);
  auto a = relay.AcceptHello();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(client.WaitLog("session ended: no reply to Hello in 300 ms"));
  auto s = client->Snapshot();
  EXPECT_EQ(s.Status, StatusDisconnected);
  EXPECT_EQ(s.StatusMsg, "no reply to Hello in 300 ms");
  EXPECT_TRUE(a->WaitClosed());
  // And the next attempt follows as after any failed one.
  auto again = relay.AcceptHello();
  ASSERT_NE(again, nullptr);
}

// Once the relay has pinged, frames keep the session alive and a silence as
// long as the limit ends it; the client then reconnects.
TEST(Liveness, SilenceAfterAPingEndsTheSession) {
  ScriptedRelay relay;
  Config cfg = relayConfig(relay);
  cfg.SilenceLimit = 1500ms;
  RunningClient client(cfg);
  auto a = relay.AcceptReady();
  ASSERT_NE(a, nullptr);
  // Talking more often than the limit, for longer than it.
  const auto talkUntil = Clock::now() + 3 * cfg.SilenceLimit;
  auto lastFrame = Clock::now();
  for (;;) {
    lastFrame = Clock::now();
    a->Barrier();  // a Ping answered by a Pong
    ASSERT_EQ(client->Snapshot().Status, StatusConnected);
    if (Clock::now() >= talkUntil) break;
    std::this_thread::sleep_for(200ms);  // the relay's pace, not a wait for the agent
  }
  ASSERT_TRUE(a->WaitClosed(kWait + cfg.SilenceLimit));
  EXPECT_GE(Clock::now() - lastFrame, cfg.SilenceLimit);
  ASSERT_TRUE(client.WaitLog("session ended: relay silent for 1500 ms"));
  EXPECT_EQ(client->Snapshot().StatusMsg, "relay silent for 1500 ms");
  auto again = relay.AcceptReady();
  ASSERT_NE(again, nullptr);
  again->Barrier();
  EXPECT_EQ(client->Snapshot().Status, StatusConnected);
}

// A relay that never pings is never taken for a silent one.
TEST(Liveness, RelayThatNeverPingsIsNotCutOff) {
  ScriptedRelay relay;
  Config cfg = relayConfig(relay);
  cfg.SilenceLimit = 200ms;
  RunningClient client(cfg);
  auto a = relay.AcceptReady();
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->WaitClosed(5 * cfg.SilenceLimit));
  EXPECT_EQ(client->Snapshot().Status, StatusConnected);
}

TEST(Liveness, ClosedConnectionIsSaidInWords) {
  ScriptedRelay relay;
  RunningClient client(relayConfig(relay));
  auto a = relay.AcceptReady();
  ASSERT_NE(a, nullptr);
  a->Barrier();
  a->Close();
  ASSERT_TRUE(client.WaitLog("session ended: relay closed the connection"));
  EXPECT_EQ(client->Snapshot().StatusMsg, "relay closed the connection");
}

using DialStatus = ConnectedClient;

// A TCP tunnel whose local dial fails says so until a dial succeeds.
TEST_F(DialStatus, TcpMarkSetByFailedDialClearedBySuccess) {
  const std::string dead = deadTcpAddr();
  const auto port = static_cast<std::uint16_t>(std::stoi(dead.substr(dead.rfind(':') + 1)));
  addTunnels(client, *a, {CmdAddTunnel{"Tcp", 0, dead}});
  EXPECT_EQ(dialError(*client), "");

  a->Send(NewTcp(1, 1));
  auto closed = a->ReadUntil([](const proto::ClientMsg& m) { return m.TcpClose.has_value(); });
  ASSERT_TRUE(closed.has_value());
  EXPECT_NE(dialError(*client), "");

  TcpEcho echo(port);
  ASSERT_TRUE(echo.ok()) << "port " << port << " was taken meanwhile";
  a->SendAll({NewTcp(2, 1), TcpData(2, text("ping"))});
  auto back = a->ReadUntil([](const proto::ClientMsg& m) { return m.TcpData.has_value(); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(dialError(*client), "");
}

// For UDP, a datagram the local service refuses (ICMP port unreachable)
// marks the tunnel; a reply clears the mark.
TEST_F(DialStatus, UdpMarkSetByRefusedDatagramClearedByReply) {
#ifdef _WIN32
  // Windows reports the refusal as a reset on the next receive, which the
  // reader handles too; wine does not pass the ICMP error on at all.
  GTEST_SKIP() << "no ICMP port-unreachable on a connected UDP socket under wine";
#endif
  asio::io_context ioc;
  std::uint16_t port;
  {
    udp::socket probe(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const std::string local = "127.0.0.1:" + std::to_string(port);
  addTunnels(client, *a, {CmdAddTunnel{"Udp", 0, local}});
  const std::string peer = "198.51.100.1:1000";
  // The refusal of the first datagram surfaces on the socket's next
  // operation, so a second one follows.
  a->SendAll({UdpData(1, peer, text("anyone")), UdpData(1, peer, text("there?"))});
  ASSERT_TRUE(client.WaitLog("tunnel 1: local service refused a datagram"));
  EXPECT_NE(dialError(*client), "");

  udp::socket svc(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  a->Send(UdpData(1, peer, text("hello")));
  ASSERT_TRUE(readable(static_cast<int>(svc.native_handle()), kWait));
  std::vector<std::uint8_t> buf(100);
  udp::endpoint from;
  svc.receive_from(asio::buffer(buf), from);
  svc.send_to(asio::buffer(std::string("back")), from);
  auto m = a->ReadUntil([](const proto::ClientMsg& m) { return m.UdpData.has_value(); });
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(dialError(*client), "");
}

}  // namespace
}  // namespace corvale::client::testing
