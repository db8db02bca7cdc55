// The relay library in-process, driven by scripted agents and plain loopback
// clients: every byte on the agent connection is what the test wrote.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "steps.h"

namespace corvale::testing {
namespace {

// Each case uses a fresh connection and sends one Hello. An empty deny means HelloOk carrying
// version 1 is expected; otherwise HelloDeny must carry exactly that reason, and the relay must
// then close the connection. A prefix of the secret and a missing secret are refused just like a
// wrong one.
TEST(Handshake, SecretAndVersionDecide) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok()) << r.error();
  struct Case {
    std::optional<std::string> secret;
    std::uint32_t version;
    std::string deny;  // empty: accepted
  } cases[] = {
      {"test-secret", 1, ""},
      {"wrong", 1, "bad secret"},
      {"test-secre", 1, "bad secret"},
      {std::nullopt, 1, "bad secret"},
      {"test-secret", 2, "unsupported protocol version 2"},
  };
  // n gives every case its own agent name, so no two Hellos in this test share a name.
  int n = 0;
  for (const auto& c : cases) {
    ScriptedAgent a(r.Port());
    ASSERT_TRUE(a.Send(agent::Hello(c.secret, "agent" + std::to_string(n++), c.version)));
    auto m = a.Next();
    ASSERT_TRUE(m.ok()) << m.error().text();
    if (c.deny.empty()) {
      ASSERT_TRUE(m->HelloOk);
      EXPECT_EQ(m->HelloOk->Version, 1u);
    } else {
      ASSERT_TRUE(m->HelloDeny);
      EXPECT_EQ(m->HelloDeny->Reason, c.deny);
      EXPECT_TRUE(a.SeesClose()) << "a denied agent is disconnected";
    }
  }
  // Runs after all cases, so it covers the log lines from the denied attempts too: none may
  // contain the configured secret.
  for (const auto& line : r.Lines()) EXPECT_EQ(line.find("test-secret"), std::string::npos) << line;
}

// A non-Hello first frame gets no reply message, so the test only waits for the close.
TEST(Handshake, AnythingButHelloFirstIsClosed) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  ScriptedAgent a(r.Port());
  ASSERT_TRUE(a.Send(agent::Open(1, "Tcp")));
  EXPECT_TRUE(a.SeesClose());
}

// SeesClose gets 5000 ms so that the relay's 200 ms limit, not the test's wait, decides when the
// close happens. The log line must name the configured limit.
TEST(Handshake, SilentConnectionIsClosedAfterTheHelloLimit) {
  auto o = InProcessRelay::Defaults();
  o.HelloTimeout = 200ms;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  ScriptedAgent a(r.Port());
  EXPECT_TRUE(a.SeesClose(5000ms));
  EXPECT_TRUE(r.WaitLog("no Hello within 200 ms"));
}

TEST(Tunnels, OpenGivesBoundAddressAndSlug) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  for (auto [tid, proto, slug] : {std::tuple{1u, "Tcp", "tcp-"}, std::tuple{2u, "Udp", "udp-"}}) {
    auto m = a.Open(tid, proto, 0);
    ASSERT_TRUE(m.ok() && m->TunnelOk);
    EXPECT_EQ(m->TunnelOk->Tid, tid);
    EXPECT_EQ(m->TunnelOk->Bound.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(m->TunnelOk->Slug, slug + std::to_string(PortOf(m->TunnelOk->Bound)));
  }
}

// taken holds a real listener for the whole test, so the relay finds its port busy although no
// tunnel holds it. The range 1024-65000 puts 80 just below it and 65001 just above it.
TEST(Tunnels, RefusalsNameTheReason) {
  Listener taken;
  ASSERT_TRUE(taken.ok());
  auto o = InProcessRelay::Defaults();
  o.MaxTunnels = 2;
  o.PortLow = 1024;
  o.PortHigh = 65000;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t first = OpenTcp(a, 1);
  struct Case {
    std::uint32_t tid;
    std::string proto;
    std::uint16_t port;
    std::string reason;
  } cases[] = {
      {2, "Tcp", taken.Port(), "port " + std::to_string(taken.Port()) + " in use"},
      {2, "Tcp", first, "port " + std::to_string(first) + " in use"},
      {2, "Tcp", 80, "port out of range (allowed 1024-65000)"},
      {2, "Udp", 65001, "port out of range (allowed 1024-65000)"},
      {2, "Xyz", 0, "unknown protocol Xyz"},
      {2, "tcp", 0, "unknown protocol tcp"},
      {1, "Tcp", 0, "tunnel 1 already open"},
  };
  // Every case but the last asks for tid 2, which a refusal leaves unused, so each case can try it
  // again. The last asks for tid 1, which is open. Protocol names are case-sensitive: "tcp" is
  // refused like "Xyz".
  for (const auto& c : cases) {
    auto m = a.Open(c.tid, c.proto, c.port);
    ASSERT_TRUE(m.ok() && m->TunnelDeny) << c.reason;
    EXPECT_EQ(m->TunnelDeny->Tid, c.tid);
    EXPECT_EQ(m->TunnelDeny->Reason, c.reason);
  }
  // Once tid 2 is really open the agent holds MaxTunnels (2), so a third open is refused for the
  // count, whatever the protocol or port.
  OpenTcp(a, 2);
  auto m = a.Open(3, "Udp", 0);
  ASSERT_TRUE(m.ok() && m->TunnelDeny);
  EXPECT_EQ(m->TunnelDeny->Reason, "too many tunnels (limit 2)");
}

// The probe listener closes when its block ends, leaving p free; the range is then that single
// port. Port 0 asks for any port in the range, so the second TCP open finds none and names the
// range as "p-p".
TEST(Tunnels, AnyPortStaysInsideTheRange) {
  std::uint16_t p;
  {
    Listener probe;
    p = probe.Port();
  }
  auto o = InProcessRelay::Defaults();
  o.PortLow = o.PortHigh = p;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  EXPECT_EQ(OpenTcp(a, 1), p);
  auto m = a.Open(2, "Tcp", 0);
  ASSERT_TRUE(m.ok() && m->TunnelDeny);
  EXPECT_EQ(m->TunnelDeny->Reason,
            "no free port in " + std::to_string(p) + "-" + std::to_string(p));
  // UDP ports are a space of their own.
  auto u = a.Open(3, "Udp", 0);
  // The TCP tunnel on p does not stop a UDP tunnel from taking the same number.
  ASSERT_TRUE(u.ok() && u->TunnelOk);
  EXPECT_EQ(PortOf(u->TunnelOk->Bound), p);
}

// Closing the tunnel reports TcpClose for its live connection, ends the public stream, logs, and
// releases the listening port. TcpPortFree and the reopen of the same tid on the same port depend
// on that release.
TEST(Tunnels, CloseFreesThePortAndEndsItsConnections) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t port = OpenTcp(a, 1);
  auto [pub, nc] = Connect(a, port);
  ASSERT_TRUE(a.Send(agent::CloseTunnel(1)));
  auto m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpClose);
  EXPECT_EQ(m->TcpClose->Conn, nc.Conn);
  EXPECT_TRUE(pub.SeesEnd());
  EXPECT_TRUE(r.WaitLog("tunnel 1 of agent \"pc\""));
  EXPECT_TRUE(TcpPortFree(port));
  // The same id may be opened again.
  EXPECT_EQ(OpenTcp(a, 1, port), port);
}

// tid 7 shows that the new-connection message carries the tunnel's id. Peer must equal the public
// client's own address as its socket reports it.
TEST(TcpForwarding, BytesBothWaysWithHalfClose) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t port = OpenTcp(a, 7);
  auto [pub, nc] = Connect(a, port);
  EXPECT_EQ(nc.Tid, 7u);
  EXPECT_EQ(nc.Peer, "127.0.0.1:" + std::to_string(LocalPort(pub.fd())));

  ASSERT_TRUE(pub.WriteAll("hello"));
  auto m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpData);
  EXPECT_EQ(m->TcpData->Conn, nc.Conn);
  EXPECT_EQ(Str(m->TcpData->Data), "hello");

  ASSERT_TRUE(a.Data(nc.Conn, "world"));
  EXPECT_EQ(pub.ReadString(5), "world");

  // The public client ends its side: the agent hears it, and its replies still arrive.
  pub.ShutdownWrite();
  // After the public side half-closes, the agent gets TcpClose, yet the relay still forwards the
  // agent's data until the agent closes too. ReadToEnd then returns exactly the late reply and
  // then EOF.
  m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpClose);
  EXPECT_EQ(m->TcpClose->Conn, nc.Conn);
  ASSERT_TRUE(a.Data(nc.Conn, "late reply"));
  ASSERT_TRUE(a.CloseConn(nc.Conn));
  auto rest = pub.ReadToEnd();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "late reply");
  EXPECT_TRUE(r.WaitLog("conn " + std::to_string(nc.Conn) + " closed"));
}

TEST(TcpForwarding, AgentEndsFirst) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t port = OpenTcp(a, 1);
  auto [pub, nc] = Connect(a, port);
  ASSERT_TRUE(a.Data(nc.Conn, "goodbye"));
  ASSERT_TRUE(a.CloseConn(nc.Conn));
  // The relay lets the agent forget the connection at once.
  auto m = a.NextNonPing();
  // Even when the agent closes first, the relay confirms with TcpClose. The public side gets the
  // pending "goodbye" before its end of stream.
  ASSERT_TRUE(m.ok() && m->TcpClose);
  EXPECT_EQ(m->TcpClose->Conn, nc.Conn);
  auto rest = pub.ReadToEnd();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "goodbye");
  // Data for a finished or unknown connection is ignored, the session goes on.
  ASSERT_TRUE(a.Data(nc.Conn, "too late"));
  // Conn 999999 was never issued. Data for it must not end the session, which the successful
  // OpenTcp afterwards shows.
  ASSERT_TRUE(a.Data(999999, "never"));
  EXPECT_EQ(OpenTcp(a, 2) != 0, true);
}

// Two agents, one after the other, each make three connections. The ids collected across both
// sessions must strictly increase, so an id is not handed out again after its connection or its
// agent is gone.
TEST(TcpForwarding, ConnectionIdsAreNeverReused) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  std::vector<std::uint64_t> ids;
  for (int round = 0; round < 2; ++round) {
    auto a = Authed(r, "agent" + std::to_string(round));
    const std::uint16_t port = OpenTcp(a, 1);
    for (int i = 0; i < 3; ++i) {
      auto [pub, nc] = Connect(a, port);
      ids.push_back(nc.Conn);
      pub.Close();
      // Each close is confirmed by TcpClose and answered with CloseConn before the next connect,
      // so every id compared belongs to a finished connection.
      auto m = a.NextNonPing();
      ASSERT_TRUE(m.ok() && m->TcpClose);
      ASSERT_TRUE(a.CloseConn(nc.Conn));
    }
  }
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
}

// Without flow control the agent cannot be asked to wait for one client:
// that client alone is reset at its bound, and the agent's other connections
// are never held up meanwhile.
TEST(TcpForwarding, PublicClientThatDoesNotReadIsResetAloneAtTheLimit) {
  // The slow connection gets a 256 KiB limit. The loop offers at most 1100 chunks of 60000 bytes,
  // 66,000,000 bytes, far beyond the limit plus kernel buffers.
  auto o = InProcessRelay::Defaults();
  o.ConnBufferLimit = 256 * 1024;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t port = OpenTcp(a, 1);
  auto [pub, nc] = Connect(a, port);
  auto [other, oc] = Connect(a, port);
  const std::string chunk(60000, 'x');
  // Kernel buffers take their share first; well before 64 MiB the limit is hit.
  bool closed = false;
  for (int i = 0; i < 1100 && !closed; ++i) {
    ASSERT_TRUE(a.Data(nc.Conn, chunk));
    // On every 16th chunk a short beat goes to the other connection and must come back within 1000
    // ms, so the stalled connection never delays its sibling. The loop stops early once the reset
    // line is logged.
    if (i % 16 == 15) {
      const std::string beat = "beat " + std::to_string(i);
      ASSERT_TRUE(a.Data(oc.Conn, beat));
      ASSERT_EQ(other.ReadString(beat.size(), 1000ms), beat) << "held up behind the slow client";
      // A 0 ms wait only checks lines already logged; it does not block the loop.
      closed = r.WaitLog("reset: public client not reading", 0ms);
    }
  }
  ASSERT_TRUE(r.WaitLog("conn " + std::to_string(nc.Conn) + " reset: public client not reading"));
  // Only nc is reported closed to the agent, its public client sees the end, and the other
  // connection still forwards afterwards.
  auto m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpClose);
  EXPECT_EQ(m->TcpClose->Conn, nc.Conn);
  EXPECT_TRUE(pub.SeesEnd());
  ASSERT_TRUE(a.Data(oc.Conn, "still here"));
  EXPECT_EQ(other.ReadString(10), "still here");
}

// The agent reads nothing while the non-blocking public socket writes 64 KiB blocks. Writing ends
// after three 300 ms polls in a row without POLLOUT, or at 256 MiB.
TEST(TcpForwarding, FullAgentQueuePausesPublicReadingWithoutLoss) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  const std::uint16_t port = OpenTcp(a, 1);
  auto [pub, nc] = Connect(a, port);

  // The agent reads nothing while the public client writes as much as it can.
  ::fcntl(pub.fd(), F_SETFL, ::fcntl(pub.fd(), F_GETFL) | O_NONBLOCK);
  std::vector<char> block(65536);
  std::uint64_t sent = 0;
  int stalls = 0;
  while (sent < (256u << 20) && stalls < 3) {
    // Each byte's letter depends on its absolute offset, so a lost, repeated or reordered byte
    // fails the later check. For example, offset 27 gives 27 % 26 = 1, which is 'b'.
    for (auto& c : block) c = static_cast<char>('a' + (sent + (&c - block.data())) % 26);
    ssize_t n = ::send(pub.fd(), block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      stalls = 0;
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    pollfd p{pub.fd(), POLLOUT, 0};
    // Only a poll that times out counts as a stall, and any successful send resets the count, so
    // only three stalls in a row end the loop.
    if (::poll(&p, 1, 300) == 0) ++stalls;
  }
  // Reaching 256 MiB would mean the relay kept reading the public socket although nothing drained
  // toward the agent.
  EXPECT_LT(sent, 256u << 20) << "the relay kept reading although the agent did not";

  // Now the agent drains: every byte arrives, in order.
  pub.ShutdownWrite();
  // After the half-close the agent reads data frames until TcpClose. The count must equal the
  // bytes send accepted, so nothing was dropped while reading was paused.
  std::uint64_t got = 0;
  for (;;) {
    auto m = a.NextNonPing();
    ASSERT_TRUE(m.ok()) << m.error().text();
    if (m->TcpClose) break;
    ASSERT_TRUE(m->TcpData);
    for (auto b : *m->TcpData->Data) {
      ASSERT_EQ(b, static_cast<std::uint8_t>('a' + got % 26)) << "at " << got;
      ++got;
    }
  }
  EXPECT_EQ(got, sent);
}

// Each peer's first datagram reaches the agent as UdpData with tid 5 and that peer's address. A
// reply is delivered only to a peer that has written to the port, and it arrives from the tunnel's
// own port (d1->second).
TEST(UdpForwarding, DatagramsRoundTripPerPeer) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  auto ok = a.Open(5, "Udp", 0);
  ASSERT_TRUE(ok.ok() && ok->TunnelOk);
  const std::uint16_t port = PortOf(ok->TunnelOk->Bound);

  Datagrams p1, p2, stranger;
  for (auto* p : {&p1, &p2}) {
    const std::string hello = "from " + std::to_string(p->Port());
    ASSERT_TRUE(p->SendTo(port, hello));
    auto m = a.NextNonPing();
    ASSERT_TRUE(m.ok() && m->UdpData);
    EXPECT_EQ(m->UdpData->Tid, 5u);
    EXPECT_EQ(m->UdpData->Peer, "127.0.0.1:" + std::to_string(p->Port()));
    EXPECT_EQ(Str(m->UdpData->Data), hello);
  }
  auto reply = [&](const std::string& peer, const std::string& data) {
    ASSERT_TRUE(a.Send(agent::UdpData(5, peer, data)));
  };
  // Peers that never wrote to the port, and malformed ones, get nothing.
  reply("127.0.0.1:" + std::to_string(stranger.Port()), "unsolicited");
  // A malformed peer address does not end the session: the two replies after it still arrive.
  reply("not an address", "x");
  reply("127.0.0.1:" + std::to_string(p2.Port()), "to p2");
  reply("127.0.0.1:" + std::to_string(p1.Port()), "to p1");
  auto d2 = p2.Recv();
  auto d1 = p1.Recv();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->first, "to p1");
  EXPECT_EQ(d2->first, "to p2");
  EXPECT_EQ(d1->second, port);
  // A stranger is given 100 ms to show that nothing reached it.
  EXPECT_FALSE(stranger.Recv(100ms));
  // An empty datagram is carried too.
  ASSERT_TRUE(p1.SendTo(port, ""));
  // The empty datagram must arrive with Data present but empty, not absent.
  auto m = a.NextNonPing();
  ASSERT_TRUE(m.ok() && m->UdpData);
  EXPECT_TRUE(m->UdpData->Data && m->UdpData->Data->empty());
}

// With Pings every 50 ms, the 20 answered ones span about a second, two and a half 400 ms limits.
// The silent agent never sends Pong, so it is closed, the log names it and the limit, and its
// tunnel port is released.
TEST(KeepAlive, PingsAndDropsSilentAgents) {
  auto o = InProcessRelay::Defaults();
  o.PingInterval = 50ms;
  o.SilenceLimit = 400ms;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());

  // An agent that answers every Ping outlives many silence limits.
  auto live = Authed(r, "live");
  for (int i = 0; i < 20; ++i) {
    auto m = live.Next();
    ASSERT_TRUE(m.ok() && m->Ping) << i;
    ASSERT_TRUE(live.Send(agent::Pong()));
  }

  auto silent = Authed(r, "silent");
  const std::uint16_t port = OpenTcp(silent, 1);
  EXPECT_TRUE(silent.SeesClose());
  EXPECT_TRUE(r.WaitLog("agent \"silent\" from 127.0.0.1:"));
  EXPECT_TRUE(r.WaitLog("left: silent for 400 ms"));
  EXPECT_TRUE(TcpPortFree(port));
}

// A second Hello as "home-pc" closes the old session and lets the new one reopen the old port. The
// "other-pc" session and its tunnel keep carrying data.
TEST(Takeover, SameNameGetsItsPortsBack) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto old = Authed(r, "home-pc");
  const std::uint16_t port = OpenTcp(old, 1);
  auto other = Authed(r, "other-pc");
  const std::uint16_t otherPort = OpenTcp(other, 1);

  auto fresh = Authed(r, "home-pc");
  EXPECT_TRUE(old.SeesClose());
  EXPECT_EQ(OpenTcp(fresh, 1, port), port);
  // A different name is left alone.
  auto [pub, nc] = Connect(other, otherPort);
  ASSERT_TRUE(pub.WriteAll("still here"));
  auto m = other.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpData);
  EXPECT_EQ(Str(m->TcpData->Data), "still here");
}

// The instance id is the source host, so two "laptop" sessions from different hosts are both kept,
// on different ports, and nothing logs "replaced".
TEST(Takeover, SameNameDifferentInstancesAreBothServed) {
  auto o = InProcessRelay::Defaults();
  // Stands in for the encrypted handshake: the id is the agent's source address.
  o.TestInstanceId = [](std::string_view peer) {
    return std::string(peer.substr(0, peer.find(':')));
  };
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto hello = [&](const char* from) { return Authed(r, "laptop", from); };
  auto first = hello("127.0.0.2");
  auto second = hello("127.0.0.3");
  const std::uint16_t p1 = OpenTcp(first, 1), p2 = OpenTcp(second, 1);
  EXPECT_NE(p1, p2);
  auto [pub1, nc1] = Connect(first, p1);
  auto [pub2, nc2] = Connect(second, p2);
  EXPECT_FALSE(r.WaitLog("replaced", 0ms));

  // The same instance comes back: it takes its own place, every time.
  for (int i = 0; i < 5; ++i) {
    auto fresh = hello("127.0.0.2");
    EXPECT_TRUE(first.SeesClose());
    first = std::move(fresh);
  }
  // After five replacements the instance still reclaims p1, and the second instance's connection
  // still carries data.
  EXPECT_EQ(OpenTcp(first, 1, p1), p1);
  ASSERT_TRUE(pub2.WriteAll("still here"));
  auto m = second.NextNonPing();
  ASSERT_TRUE(m.ok() && m->TcpData);
  EXPECT_EQ(Str(m->TcpData->Data), "still here");
}

// Without TestInstanceId, one name is one agent. After three takeovers, the fourth Hello under the
// name is refused with advice to use a distinct name, and that connection is closed.
TEST(Takeover, PlaintextNameThatKeepsReplacingIsRefused) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto live = Authed(r, "home-pc");
  const std::uint16_t port = OpenTcp(live, 1);
  // Three takeovers in a minute are let through: a restarted agent gets its ports back.
  for (int i = 0; i < 3; ++i) {
    auto fresh = Authed(r, "home-pc");
    EXPECT_TRUE(live.SeesClose()) << i;
    live = std::move(fresh);
  }
  EXPECT_EQ(OpenTcp(live, 1, port), port);

  ScriptedAgent flapper(r.Port());
  auto m = flapper.Hello(std::string("test-secret"), "home-pc");
  ASSERT_TRUE(m.ok() && m->HelloDeny);
  EXPECT_NE(m->HelloDeny->Reason.find("give this agent a name of its own"), std::string::npos)
      << m->HelloDeny->Reason;
  EXPECT_TRUE(flapper.SeesClose());
  // The live one was left alone; another name is served.
  auto [pub, nc] = Connect(live, port);
  (void)pub;
  // The connect succeeding through tid 1 shows the live session still serves its tunnel. The final
  // Authed shows another name is still accepted.
  EXPECT_EQ(nc.Tid, 1u);
  Authed(r, "other-pc");
}

// Sessions are dealt to the loops in turn: with two loops and an odd number
// of agents, each agent's successor is accepted onto the other loop, so every
// takeover below crosses threads while the other agents keep trading bytes.
TEST(Threads, AgentsOnSeveralLoopsWorkAtOnceAndTakeOverAcrossThem) {
  // The relay runs two loops. Each of three agents opens one TCP tunnel, then runs kRounds echo
  // round trips on its own thread before and after being taken over.
  auto o = InProcessRelay::Defaults();
  o.Threads = 2;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  constexpr int kAgents = 3, kRounds = 200;
  struct Agent {
    std::string name;
    ScriptedAgent a;
    std::uint16_t port = 0;
  };
  std::vector<Agent> agents;
  for (int i = 0; i < kAgents; ++i) {
    const std::string name = "pc" + std::to_string(i);
    agents.push_back({name, Authed(r, name)});
    agents.back().port = OpenTcp(agents.back().a, 1);
  }
  // Round trips through one public connection; the agent echoes what it gets.
  auto pump = [](ScriptedAgent& a, std::uint16_t port, const std::string& tag) {
    auto [pub, nc] = Connect(a, port);
    for (int k = 0; k < kRounds; ++k) {
      const std::string msg = tag + "#" + std::to_string(k);
      if (!pub.WriteAll(msg)) return false;
      std::string got;
      // Data may arrive split over several frames, so the agent gathers frames until it has the
      // whole message before echoing it.
      while (got.size() < msg.size()) {
        auto m = a.NextNonPing();
        // NextNonPing has already skipped Pings, so any other frame, or data for another
        // connection, counts as failure.
        if (!m.ok() || !m->TcpData || m->TcpData->Conn != nc.Conn) return false;
        got += Str(m->TcpData->Data);
      }
      if (got != msg || !a.Data(nc.Conn, got) || pub.ReadString(msg.size()) != msg) return false;
    }
    return true;
  };
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // takeovers one at a time, so each lands on the loop expected
  std::vector<std::thread> threads;
  std::vector<int> ok(kAgents, 0);
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&, i] {
      Agent& g = agents[i];
      const bool pumped = pump(g.a, g.port, g.name);
      std::optional<ScriptedAgent> fresh;
      {
        std::unique_lock lk(mu);
        // Threads take turns in index order, each waiting at most 20 s, so takeovers happen one at
        // a time in the order the accept loop deals them.
        cv.wait_for(lk, 20s, [&] { return turn == i; });
        // fresh is filled only after a good pump. Otherwise ok[i] stops at pumped before *fresh is
        // read.
        if (pumped) fresh.emplace(Authed(r, g.name));
        ++turn;  // also on failure, so that no other thread waits for ever
        cv.notify_all();
      }
      // Success needs the old session closed, the fresh one reclaiming the same port, and a second
      // echo run under a different tag.
      ok[i] = pumped && g.a.SeesClose() && OpenTcp(*fresh, 1, g.port) == g.port &&
              pump(*fresh, g.port, g.name + "'");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kAgents; ++i) EXPECT_TRUE(ok[i]) << agents[i].name;
  // The log must mention both loops and at least one replacement by name.
  EXPECT_TRUE(r.WaitLog("2 threads"));
  EXPECT_TRUE(r.WaitLog("replaced by a new connection with the same name"));
}

TEST(Strangers, ExcessFromOneAddressIsRefusedAtOnce) {
  auto o = InProcessRelay::Defaults();
  o.Admission.perSource = 4;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  std::vector<Stream> held;
  for (int i = 0; i < 4; ++i) held.push_back(Stream::ConnectFrom("127.0.0.7", r.Port()));
  for (int i = 0; i < 3; ++i) {
    // Closed without a byte read or written.
    Stream extra = Stream::ConnectFrom("127.0.0.7", r.Port());
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(extra.ReadToEnd(5000ms), std::string()) << i;
  }
  EXPECT_TRUE(r.WaitLog("from that address"));
  // Another address, and an agent among the four, are served.
  auto other = Authed(r, "other", "127.0.0.8");
  ScriptedAgent mine(std::move(held[0]));
  auto m = mine.Hello(std::string("test-secret"), "mine");
  EXPECT_TRUE(m.ok() && m->HelloOk);
  // Having authenticated, it no longer takes a place: a fifth stranger gets in.
  auto fifth = Authed(r, "fifth", "127.0.0.7");
}

// The first three wrong secrets from one address are answered without delay. From the fourth, the
// wait starts at 100 ms and doubles each time: 100, 200 and 400 ms for the 4th, 5th and 6th
// guesses.
TEST(Strangers, WrongSecretsAreSlowedAndLoggedBriefly) {
  auto o = InProcessRelay::Defaults();
  o.Admission.freeFailures = 3;
  o.Admission.firstDelay = 100ms;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  std::vector<Ms> took;
  for (int i = 0; i < 6; ++i) {
    ScriptedAgent guess(Stream::ConnectFrom("127.0.0.9", r.Port()));
    const auto start = std::chrono::steady_clock::now();
    auto m = guess.Hello(std::string("guess-") + std::to_string(i), "x");
    ASSERT_TRUE(m.ok() && m->HelloDeny) << i;
    EXPECT_EQ(m->HelloDeny->Reason, "bad secret");
    took.push_back(std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start));
  }
  // Lower bounds only: the relay waits at least this long before answering.
  EXPECT_GE(took[3], 100ms);
  EXPECT_GE(took[4], 200ms);
  EXPECT_GE(took[5], 400ms);
  // Another address is answered at once, and the right secret from the
  // guessing address still works.
  ScriptedAgent other(Stream::ConnectFrom("127.0.0.10", r.Port()));
  auto m = other.Hello(std::string("wrong"), "y");
  ASSERT_TRUE(m.ok() && m->HelloDeny);
  Authed(r, "z");
  // The right secret from the guessing address is still accepted after its failures.
  auto right = Authed(r, "w", "127.0.0.9");

  std::size_t denials = 0;
  for (const auto& l : r.Lines()) denials += l.find("denied: bad secret") != std::string::npos;
  // Six guesses yield only three denial lines, so later failures from one address are not logged
  // one by one.
  EXPECT_EQ(denials, 3u + 1u) << "three lines from the guessing address, one from the other";
}

TEST(Addresses, AdvertisedHostFollowsWhereTunnelsListen) {
  struct Case {
    std::string name, listen, bind, publicHost;
    std::string joinHost, tunnelHost;  // "" : the machine's name
  } cases[] = {
      {"bind wins over listen", "127.0.0.1:0", "127.0.0.2", "", "127.0.0.1", "127.0.0.2"},
      {"listen host without bind", "127.0.0.1:0", "", "", "127.0.0.1", "127.0.0.1"},
      {"public host always wins", "127.0.0.1:0", "127.0.0.2", "relay.example", "relay.example",
       "relay.example"},
      {"all addresses: machine name", "0.0.0.0:0", "127.0.0.1", "", "", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = InProcessRelay::Defaults();
    o.Listen = c.listen;
    o.Bind = c.bind;
    o.PublicHost = c.publicHost;
    InProcessRelay r(o);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string join = r.Join();
    const std::string host = join.substr(join.find('@') + 1, join.rfind(':') - join.find('@') - 1);
    if (c.joinHost.empty()) {
      EXPECT_TRUE(r.WaitLog("set -public-host", 0ms));
      EXPECT_TRUE(r.WaitLog("machine's name \"" + host + "\"", 0ms)) << host;
    } else {
      EXPECT_EQ(host, c.joinHost);
      EXPECT_FALSE(r.WaitLog("-public-host", 0ms));
    }
    auto a = Authed(r);
    auto m = a.Open(1, "Tcp", 0);
    ASSERT_TRUE(m.ok() && m->TunnelOk);
    const std::string bound = m->TunnelOk->Bound;
    EXPECT_EQ(bound.substr(0, bound.rfind(':')), c.tunnelHost);
  }
}

// Each malformed frame comes from its own freshly authenticated agent, which must be closed. After
// each one, the good agent's connection still carries a message both ways.
TEST(BadInput, MisbehavingAgentIsDroppedOthersCarryOn) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok());
  auto good = Authed(r, "good");
  const std::uint16_t port = OpenTcp(good, 1);
  auto [pub, nc] = Connect(good, port);

  struct Case {
    std::string name;
    proto::Bytes bytes;
  } cases[] = {
      {"oversized length", {0xff, 0xff, 0xff, 0xff}},
      {"just over the limit", {0x00, 0x10, 0x00, 0x01}},
      {"not msgpack", {0, 0, 0, 3, 0xc1, 0xc1, 0xc1}},
      {"wrong type", {0, 0, 0, 1, 0x05}},
      {"empty body", {0, 0, 0, 0}},
      {"unknown name", {0, 0, 0, 7, 0x81, 0xa1, 't', 0xa3, 'B', 'a', 'd'}},
  };
  for (const auto& c : cases) {
    auto bad = Authed(r, "bad " + c.name);
    ASSERT_TRUE(bad.SendRaw(c.bytes)) << c.name;
    EXPECT_TRUE(bad.SeesClose()) << c.name;

    const std::string msg = "ping after " + c.name;
    ASSERT_TRUE(pub.WriteAll(msg));
    auto m = good.NextNonPing();
    ASSERT_TRUE(m.ok() && m->TcpData) << c.name;
    EXPECT_EQ(Str(m->TcpData->Data), msg);
    ASSERT_TRUE(good.Data(nc.Conn, c.name));
    EXPECT_EQ(pub.ReadString(c.name.size()), c.name);
  }
}

// All 500 Open frames go out in one write, so the relay handles them back to back. With MaxTunnels
// 4, exactly 4 succeed and the other 496 are denied, one reply per request.
TEST(BadInput, OpenTunnelFloodIsBounded) {
  auto o = InProcessRelay::Defaults();
  o.MaxTunnels = 4;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok());
  auto a = Authed(r);
  proto::Bytes burst;
  for (std::uint32_t tid = 1; tid <= 500; ++tid) {
    ASSERT_TRUE(proto::AppendFrame(burst, agent::Open(tid, "Tcp")));
  }
  ASSERT_TRUE(a.SendRaw(burst));
  int ok = 0, denied = 0;
  for (int i = 0; i < 500; ++i) {
    auto m = a.NextNonPing();
    ASSERT_TRUE(m.ok());
    if (m->TunnelOk) ++ok;
    if (m->TunnelDeny) ++denied;
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(denied, 496);
}

}  // namespace
}  // namespace corvale::testing
