// A departed agent's public ports stay reserved for it for the grace period.
#include <gtest/gtest.h>

#include <optional>

#include "steps.h"

namespace corvale::testing {
namespace {

// A relay whose only public port is p; the instance id of an agent is its
// source address, standing in for the one the encrypted handshake carries.
relay::Options OnePort(std::uint16_t p, std::chrono::milliseconds grace) {
  auto o = InProcessRelay::Defaults();
  o.PortLow = o.PortHigh = p;
  o.Grace = grace;
  o.TestInstanceId = [](std::string_view peer) {
    return std::string(peer.substr(0, peer.find(':')));
  };
  return o;
}

std::uint16_t FreePort() {
  Listener probe;
  return probe.Port();
}

std::string Refusal(ScriptedAgent& a, std::uint32_t tid, const std::string& proto,
                    std::uint16_t port) {
  auto m = a.Open(tid, proto, port);
  if (!m.ok() || !m->TunnelDeny) return "(not refused)";
  return m->TunnelDeny->Reason;
}

TEST(KeptPorts, OnlyTheSameNameAndInstanceGetThemBack) {
  const std::uint16_t p = FreePort();
  InProcessRelay r(OnePort(p, std::chrono::minutes(10)));
  ASSERT_TRUE(r.ok()) << r.error();
  {
    auto owner = Authed(r, "laptop", "127.0.0.2");
    EXPECT_EQ(OpenTcp(owner, 1), p);
    auto u = owner.Open(2, "Udp", p);
    ASSERT_TRUE(u.ok() && u->TunnelOk);
  }
  ASSERT_TRUE(r.WaitLog("ports " + std::to_string(p) + "/tcp, " + std::to_string(p) +
                        "/udp of agent \"laptop\" kept for it for 600 s"));

  // Another instance under the name, or the instance under another name, is
  // told what a port in use tells; port 0 does not pick it either.
  const std::pair<const char*, const char*> others[] = {{"127.0.0.3", "laptop"},
                                                        {"127.0.0.2", "desk"}};
  const std::string inUse = "port " + std::to_string(p) + " in use";
  const std::string noneFree = "no free port in " + std::to_string(p) + "-" + std::to_string(p);
  for (auto [from, name] : others) {
    auto other = Authed(r, name, from);
    EXPECT_EQ(Refusal(other, 1, "Tcp", p), inUse) << from << " " << name;
    EXPECT_EQ(Refusal(other, 2, "Udp", p), inUse) << from << " " << name;
    EXPECT_EQ(Refusal(other, 3, "Tcp", 0), noneFree) << from << " " << name;
  }

  auto back = Authed(r, "laptop", "127.0.0.2");
  EXPECT_EQ(OpenTcp(back, 1, p), p);
  auto u = back.Open(2, "Udp", 0);
  ASSERT_TRUE(u.ok() && u->TunnelOk);
  EXPECT_EQ(PortOf(u->TunnelOk->Bound), p);
  EXPECT_TRUE(r.WaitLog("port " + std::to_string(p) + "/tcp given back to agent \"laptop\""));
  // And the public side reaches the agent that came back.
  auto [pub, nc] = Connect(back, p);
  ASSERT_TRUE(pub.WriteAll("hi"));
  auto m = back.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpData);
  EXPECT_EQ(Str(m->TcpData->Data), "hi");
}

TEST(KeptPorts, FreeForOthersOnceTheGraceEnds) {
  struct Case {
    std::chrono::milliseconds grace;
    std::string awaited;  // the log line that says the port is free again
  } cases[] = {
      {std::chrono::milliseconds(200),
       "released: agent \"laptop\" did not come back within 200 ms"},
      {std::chrono::milliseconds(0), "left"},
  };
  for (const auto& c : cases) {
    const std::uint16_t p = FreePort();
    InProcessRelay r(OnePort(p, c.grace));
    ASSERT_TRUE(r.ok()) << r.error();
    std::optional<ScriptedAgent> owner(Authed(r, "laptop", "127.0.0.2"));
    EXPECT_EQ(OpenTcp(*owner, 1), p);
    owner.reset();
    ASSERT_TRUE(r.WaitLog(c.awaited)) << c.awaited;
    auto other = Authed(r, "laptop", "127.0.0.3");
    EXPECT_EQ(OpenTcp(other, 1, p), p) << c.grace.count();
    EXPECT_EQ(r.WaitLog("kept for it", std::chrono::milliseconds(0)), c.grace.count() > 0);
  }
}

}  // namespace
}  // namespace corvale::testing
