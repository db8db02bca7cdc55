// The relay process's resident memory, idle and while it forwards 1,000 TCP
// connections. Prints the figures; the bounds only catch gross regressions
// such as a large buffer kept per connection.
#include <gtest/gtest.h>

#include <iostream>

#include "agent_harness.h"

namespace corvale::testing {
namespace {

TEST(Footprint, IdleAndWithThousandConnections) {
  EchoServices local;
  // The per-address limit is raised to kConns, since every test connection comes from 127.0.0.1.
  RelayProcess relay({"-listen", "127.0.0.1:0", "-public-host", "127.0.0.1", "-bind", "127.0.0.1",
                      "-secret", "rss-secret", "-max-conns-per-address", "1000"});
  ASSERT_TRUE(relay.ok());
  Agent a(client::Config{relay.Addr(), "rss-secret", "rss"});
  a->Send(client::CmdAddTunnel{"Tcp", 0, local.TcpAddr()});
  auto t = a.WaitTunnel(1, client::TunnelOpen);
  ASSERT_TRUE(t);
  // Idle RSS is measured after the tunnel opens and before any player connects.
  const long idle = RssKiB(relay.Pid());

  constexpr int kConns = 1000;
  const std::string msg(1024, 'r');
  std::vector<Stream> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(Stream::Connect(t->PublicPort));
    ASSERT_TRUE(conns.back().ok()) << i;
  }
  // All writes come before any read, so all 1000 connections are open and carrying data when the
  // busy figure is taken.
  for (auto& s : conns) ASSERT_TRUE(s.WriteAll(msg));
  for (auto& s : conns) ASSERT_EQ(s.ReadString(msg.size(), 20000ms), msg);
  // Measured while every connection is still open.
  const long busy = RssKiB(relay.Pid());
  for (auto& s : conns) s.Close();
  // Waits for the agent's tunnel to report kConns connections before the figures are printed.
  ASSERT_TRUE(a.WaitFor([](const client::Snapshot& s) { return s.Tunnels[0].Conns == kConns; }));

  std::cout << "relay RSS idle: " << idle << " KiB; with " << kConns
            << " forwarded connections: " << busy << " KiB (" << (busy - idle) * 1024 / kConns
            << " bytes per connection)\n";
  RecordProperty("rss_idle_kib", std::to_string(idle));
  RecordProperty("rss_1000_conns_kib", std::to_string(busy));
  EXPECT_GT(idle, 0);
  // Idle must stay under 32 MiB, and growth under 64 MiB for the thousand connections, about 64
  // KiB each.
  EXPECT_LT(idle, 32 * 1024);
  EXPECT_LT(busy - idle, 64 * 1024);
}

}  // namespace
}  // namespace corvale::testing
