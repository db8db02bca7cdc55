// The agent against a relay stand-in that misbehaves: a thousand dropped
// sessions, garbage and oversized frames, floods of connections, UDP peers
// and stray data, and deeply nested values. The agent must stay up, keep its
// descriptors, threads and memory bounded, and work again once the relay
// behaves. Figures are printed for the record.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "support.h"

namespace corvale::faults {
namespace {

using testing::kRssMeaningful;

constexpr std::size_t kMaxTcpConns =
    4096;  // the client's bound on forwarded TCP connections per session
constexpr std::size_t kMaxUdpPeers = 256;  // and on UDP sessions per tunnel

// Reads the n OpenTunnel messages that open a session and answers each.
bool OpenTunnels(AgentConn& r, std::size_t n, const std::string& slug) {
  for (std::size_t i = 0; i < n; ++i) {
    auto m = r.Read();
    if (!m.OpenTunnel) return false;
    const auto& o = *m.OpenTunnel;
    if (!r.Send(TunnelOk(o.Tid, "127.0.0.1:" + std::to_string(40000 + o.Tid), slug))) return false;
  }
  return true;
}

// A TCP round trip through tunnel tid as connection conn.
bool TcpRoundTrip(AgentConn& r, std::uint64_t conn, std::uint32_t tid, const std::string& text) {
  if (!r.Send(NewTcp(conn, tid, "198.51.100.7:4000")) || !r.Send(TcpData(conn, text))) return false;
  auto back =
      r.ReadUntil([&](const proto::ClientMsg& m) { return m.TcpData && m.TcpData->Conn == conn; });
  return back && Str(back->TcpData->Data) == text;
}

bool UdpRoundTrip(AgentConn& r, std::uint32_t tid, const std::string& peer,
                  const std::string& text) {
  if (!r.Send(UdpData(tid, peer, text))) return false;
  // Earlier replies to the same peer may still be on their way: match the text too.
  auto back = r.ReadUntil([&](const proto::ClientMsg& m) {
    return m.UdpData && m.UdpData->Peer == peer && Str(m.UdpData->Data) == text;
  });
  return back && back->UdpData->Tid == tid;
}

TEST(HostileRelay, ThousandDroppedSessionsKeepResourcesFlat) {
  ScriptedRelay relay;
  TcpEcho echo;
  UdpEcho udpEcho;
  AgentProcess agent(relay.Addr(), "cycle-secret", /*pauseMs=*/0);
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, echo.Addr());
  agent.Add("Udp", 0, udpEcho.Addr());

  constexpr int kCycles = 1000;
  constexpr int kWarm = 100;
  std::optional<AgentSnap> warm, last;
  for (int i = 0; i < kCycles; ++i) {
    auto r = relay.AcceptReady(15000ms);
    ASSERT_TRUE(r) << "cycle " << i;
    ASSERT_TRUE(OpenTunnels(*r, 2, "c" + std::to_string(i))) << "cycle " << i;
    ASSERT_TRUE(TcpRoundTrip(*r, 1 + i, 1, "tcp " + std::to_string(i))) << "cycle " << i;
    if (i % 10 == 0) {
      ASSERT_TRUE(UdpRoundTrip(*r, 2, "203.0.113.5:" + std::to_string(1000 + i % 7),
                               "udp " + std::to_string(i)))
          << "cycle " << i;
    }
    if (i + 1 == kWarm || i + 1 == kCycles) {
      // Measured inside a live session, once the previous sessions' local
      // connections have wound down (one TCP and one UDP socket are live).
      auto s =
          agent.WaitFor([&](const AgentSnap& s) { return !warm || s.fds <= warm->fds; }, 5000ms);
      ASSERT_TRUE(s);
      (i + 1 == kWarm ? warm : last) = s;
    }
    r->Close();  // the relay drops the agent
  }
  ASSERT_TRUE(warm && last);
  EXPECT_LE(last->fds, warm->fds);
  EXPECT_LE(last->threads, warm->threads);
  if (kRssMeaningful) {
    EXPECT_LE(last->rssKiB, warm->rssKiB + 2048) << "resident memory grew over 900 sessions";
  }

  // The log holds exactly the newest 200 lines: the last cycle's, not the first's.
  auto s = agent.WaitFor([](const AgentSnap& s) { return s.HasLog("session ended"); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->logs.size(), 200u);
  EXPECT_TRUE(s->HasLog("(c" + std::to_string(kCycles - 1) + ")"));
  EXPECT_FALSE(s->HasLog("(c0)"));
  EXPECT_FALSE(s->HasLog("(c" + std::to_string(kCycles - 60) + ")"));
  std::cout << kCycles << " dropped sessions, measured after session " << kWarm << " and "
            << kCycles << "\n";
  Report("reconnect cycles", *warm, *last);
}

// Garbage bodies of the largest allowed size, and a length far past it: each
// ends the session (never the process), and the next session works.
TEST(HostileRelay, GarbageAndOversizedFramesEndOnlyTheSession) {
  ScriptedRelay relay;
  TcpEcho echo;
  AgentProcess agent(relay.Addr(), "garbage-secret", 0);
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, echo.Addr());
  auto r = relay.AcceptReady(15000ms);
  ASSERT_TRUE(r && OpenTunnels(*r, 1, "first"));
  ASSERT_TRUE(TcpRoundTrip(*r, 1, 1, "before"));
  auto before = agent.Snap();
  ASSERT_TRUE(before);

  std::mt19937 rng(7);
  const std::vector<std::string> bad = {
      [&] {  // a 1 MiB body of random bytes
        std::string f = {0x00, 0x10, 0x00, 0x00};
        for (int i = 0; i < (1 << 20); ++i) f.push_back(static_cast<char>(rng()));
        return f;
      }(),
      [&] {  // a 1 MiB body that is a valid map with one huge unknown string
        std::string f = {0x00, 0x10, 0x00, 0x00};
        std::string body = "\x82\xa1t\xa4Ping\xa1z\xdb";
        const std::uint32_t n = (1u << 20) - static_cast<std::uint32_t>(body.size()) - 4;
        body += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
        body += std::string(n, 'g');
        return f + body;
      }(),
      std::string("\xff\xff\xff\xff", 4),           // far past the frame limit
      std::string("\x00\x10\x00\x01\x81\xa1t", 7),  // one byte past it
  };
  const std::vector<std::string> reasons = {"", "", "frame too large: 4294967295",
                                            "frame too large: 1048577"};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    r->SendRaw(bad[i]);
    if (i == 1) {
      // Well-formed: the agent read it as a Ping and carries on.
      ASSERT_TRUE(r->TryBarrier()) << "after the valid 1 MiB frame";
      continue;
    }
    EXPECT_TRUE(r->WaitClosed(10000ms)) << "frame " << i << " must end the session";
    r = relay.AcceptReady(15000ms);
    ASSERT_TRUE(r && OpenTunnels(*r, 1, "again" + std::to_string(i))) << i;
    ASSERT_TRUE(TcpRoundTrip(*r, 10 + i, 1, "after " + std::to_string(i))) << i;
    if (!reasons[i].empty()) {
      auto s = agent.Snap();
      ASSERT_TRUE(s);
      EXPECT_TRUE(s->HasLog("session ended: " + reasons[i])) << reasons[i];
    }
  }
  auto after = agent.WaitFor([&](const AgentSnap& s) { return s.fds <= before->fds; });
  ASSERT_TRUE(after);
  EXPECT_LE(after->fds, before->fds);
  if (kRssMeaningful) {
    EXPECT_LT(after->rssKiB, before->rssKiB + 16 * 1024);
  }
  Report("garbage frames", *before, *after);
}

// NewTcpConn without end through one tunnel, each with a fresh id, for a
// local service that accepts and never answers: at most that tunnel's share
// of kMaxTcpConns (half, with two tunnels) is dialled, the rest are refused at
// once and the other tunnel still takes connections; closing the service
// gives every descriptor back.
TEST(HostileRelay, EndlessNewConnectionsAreBounded) {
  ScriptedRelay relay;
  auto silent = std::make_unique<SilentService>();
  TcpEcho echo;
  AgentProcess agent(relay.Addr(), "flood-secret", 0);
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, silent->Addr());
  agent.Add("Tcp", 0, echo.Addr());
  auto r = relay.AcceptReady(15000ms);
  ASSERT_TRUE(r && OpenTunnels(*r, 2, "flood"));
  ASSERT_TRUE(r->TryBarrier());
  auto before = agent.Snap();
  ASSERT_TRUE(before);

  constexpr std::uint64_t kFlood = kMaxTcpConns + 1000;
  constexpr std::size_t kShare = kMaxTcpConns / 2;
  std::size_t refused = 0, closedEarly = 0;
  for (std::uint64_t id = 1; id <= kFlood; id += 500) {
    std::string batch;
    for (std::uint64_t k = id; k < id + 500 && k <= kFlood; ++k)
      batch += Frame(NewTcp(k, 1, "198.51.100.1:1"));
    ASSERT_TRUE(r->SendRaw(batch));
    auto seen = r->TryBarrier(30000ms);
    ASSERT_TRUE(seen) << "the agent stopped answering at id " << id;
    for (const auto& m : *seen) {
      if (!m.TcpClose) continue;
      (m.TcpClose->Conn > kShare ? refused : closedEarly) += 1;
    }
  }
  auto flooded =
      agent.WaitFor([&](const AgentSnap&) { return silent->Held() >= int(kShare); }, 30000ms);
  ASSERT_TRUE(flooded);
  EXPECT_EQ(refused, kFlood - kShare);
  EXPECT_EQ(closedEarly, 0u);
  EXPECT_EQ(silent->Held(), int(kShare));
  EXPECT_LE(flooded->fds, before->fds + long(kShare) + 2);
  EXPECT_TRUE(flooded->HasLog("tunnel 1 refusing connections: its share of 2048 connections"));
  EXPECT_FALSE(flooded->HasLog("tunnel 1 refused ")) << "a burst is logged once, at its start";

  // The other tunnel keeps its share while the flood holds.
  ASSERT_TRUE(TcpRoundTrip(*r, kFlood + 1, 2, "while flooded"));
  ASSERT_TRUE(r->Send(TcpClose(kFlood + 1)));

  // Once the silent service goes away every descriptor comes back, and the
  // finished connections make room for new ones.
  silent->Stop();
  auto after = agent.WaitFor([&](const AgentSnap& s) { return s.fds <= before->fds; }, 30000ms);
  ASSERT_TRUE(after);
  EXPECT_LE(after->fds, before->fds);
  ASSERT_TRUE(TcpRoundTrip(*r, kFlood + 2, 2, "room again"));
  std::cout << "NewTcpConn flood of " << kFlood << ": " << refused << " refused, fds at the peak "
            << flooded->fds << ", RSS at the peak " << flooded->rssKiB << " KiB\n";
  Report("connection flood", *before, *after);
}

// Endless data for connections whose service accepts and never reads: what
// the agent holds for its local writers stays within its 16 MiB budget (plus
// at most 8 MiB of frames read ahead), and the connection holding the most
// is reset, or one that made no progress for 3 s. Once that service is gone the session carries on.
TEST(HostileRelay, DataForServicesThatNeverReadStaysWithinTheBudget) {
  ScriptedRelay relay;
  SilentService silent;
  TcpEcho echo;
  AgentProcess agent(relay.Addr(), "budget-secret", 0);
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, silent.Addr());
  agent.Add("Tcp", 0, echo.Addr());
  auto r = relay.AcceptReady(15000ms);
  ASSERT_TRUE(r && OpenTunnels(*r, 2, "budget"));
  constexpr std::uint64_t kConns = 8;
  std::string open;
  for (std::uint64_t id = 1; id <= kConns; ++id) open += Frame(NewTcp(id, 1, "198.51.100.3:3"));
  ASSERT_TRUE(r->SendRaw(open));
  ASSERT_TRUE(agent.WaitFor([&](const AgentSnap&) { return silent.Held() >= int(kConns); }));
  auto before = agent.Snap();
  ASSERT_TRUE(before);

  // 256 KiB chunks in turn, so no single connection's queue fills first:
  // only the session's budget can stop the flood.
  const std::string chunk(256 * 1024, 'z');
  std::optional<AgentSnap> reset;
  std::size_t sent = 0;
  for (std::uint64_t round = 0; round < 256 && !reset; ++round) {
    std::string batch;
    for (std::uint64_t id = 1; id <= kConns; ++id) batch += Frame(TcpData(id, chunk));
    ASSERT_TRUE(r->SendRaw(batch));
    sent += kConns * chunk.size();
    auto s = agent.Snap();
    ASSERT_TRUE(s);
    // Over the budget, or (on a slow machine) 3 s without progress first.
    if (s->HasLog("reset: local service")) reset = s;
  }
  ASSERT_TRUE(reset) << "no connection was reset after " << (sent >> 20) << " MiB";
  if (kRssMeaningful) {
    EXPECT_LE(reset->peakRssKiB, before->rssKiB + 32 * 1024)
        << "the agent held more than its budget";
  }
  // Data already on its way for the stalled connections still waits its
  // turn; with the service gone it drains at once.
  silent.Stop();
  ASSERT_TRUE(TcpRoundTrip(*r, kConns + 1, 2, "past the stalled ones"));
  EXPECT_TRUE(agent.Alive());
  std::cout << "silent services: " << (sent >> 20) << " MiB sent before the first reset; RSS "
            << before->rssKiB << " KiB before, peak " << reset->peakRssKiB << " KiB\n";
}

// 100,000 distinct UDP peers on one tunnel: at most kMaxUdpPeers local
// sockets at a time, the newest peers served.
TEST(HostileRelay, HundredThousandUdpPeersAreBounded) {
  ScriptedRelay relay;
  UdpEcho udpEcho;
  AgentProcess agent(relay.Addr(), "udp-secret", 0);
  ASSERT_TRUE(agent.ok());
  agent.Add("Udp", 0, udpEcho.Addr());
  auto r = relay.AcceptReady(15000ms);
  ASSERT_TRUE(r && OpenTunnels(*r, 1, "udp"));
  ASSERT_TRUE(UdpRoundTrip(*r, 1, "192.0.2.1:1", "first"));
  auto before = agent.Snap();
  ASSERT_TRUE(before);

  constexpr int kPeers = 100000;
  long peakFds = 0, peakRss = 0;
  for (int i = 0; i < kPeers; i += 2000) {
    std::string batch;
    for (int k = i; k < i + 2000; ++k) {
      batch +=
          Frame(UdpData(1,
                        "10." + std::to_string(k >> 16) + "." + std::to_string((k >> 8) & 255) +
                            "." + std::to_string(k & 255) + ":9",
                        "x"));
    }
    ASSERT_TRUE(r->SendRaw(batch));
    ASSERT_TRUE(r->TryBarrier(30000ms)) << "the agent stopped answering after " << i << " peers";
    auto s = agent.Snap();
    ASSERT_TRUE(s);
    peakFds = std::max(peakFds, s->fds);
    peakRss = std::max(peakRss, s->rssKiB);
  }
  EXPECT_LE(peakFds, before->fds + long(kMaxUdpPeers));
  // The newest peer is served; the first one was let go and comes back fresh.
  ASSERT_TRUE(UdpRoundTrip(*r, 1, "10.1.134.159:9", "newest"));
  ASSERT_TRUE(UdpRoundTrip(*r, 1, "192.0.2.1:1", "again"));
  auto after = agent.Snap();
  ASSERT_TRUE(after);
  EXPECT_LE(after->fds, before->fds + long(kMaxUdpPeers));
  std::cout << kPeers << " UDP peers: peak agent fds " << peakFds << ", peak RSS " << peakRss
            << " KiB\n";
  Report("UDP peer flood", *before, *after);
}

std::string Nested(int depth, char open) {
  // open 0x81 nests maps {"": ...}, 0x91 nests one-element arrays.
  std::string s;
  s.reserve(static_cast<std::size_t>(depth) * 2 + 1);
  for (int i = 0; i < depth; ++i) {
    s.push_back(open);
    if (open == '\x81') s.push_back('\xa0');
  }
  s.push_back('\xc0');
  return s;
}

std::string RawFrame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

// Data for connections that do not exist, and values nested hundreds of
// thousands deep, are read without harm; the session goes on.
TEST(HostileRelay, StrayDataAndDeepNestingAreHarmless) {
  ScriptedRelay relay;
  TcpEcho echo;
  AgentProcess agent(relay.Addr(), "deep-secret", 0);
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, echo.Addr());
  auto r = relay.AcceptReady(15000ms);
  ASSERT_TRUE(r && OpenTunnels(*r, 1, "deep"));
  ASSERT_TRUE(r->TryBarrier());
  auto before = agent.Snap();
  ASSERT_TRUE(before);

  std::string stray;
  for (std::uint64_t id = 1; id <= 10000; ++id) stray += Frame(TcpData(id * 7919, "nobody home"));
  ASSERT_TRUE(r->SendRaw(stray));
  auto seen = r->TryBarrier();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty()) << "stray data must get no answer";

  // A TunnelOk whose record holds an unknown key with 400,000 nested maps,
  // and a Ping whose "c" is 500,000 nested arrays.
  const std::string deepOk = std::string(
                                 "\x82\xa1t\xa8TunnelOk\xa1"
                                 "c\x84\xa1x") +
                             Nested(400000, '\x81') +
                             "\xa3tid\x01\xa5"
                             "bound\xae"
                             "127.0.0.1:4242\xa4slug\xa6nested";
  const std::string deepPing = std::string(
                                   "\x82\xa1t\xa4Ping\xa1"
                                   "c") +
                               Nested(500000, '\x91');
  ASSERT_LE(deepOk.size(), proto::MaxFrame);
  ASSERT_TRUE(r->SendRaw(RawFrame(deepOk)));
  ASSERT_TRUE(r->SendRaw(RawFrame(deepPing)));
  auto pong = r->ReadUntil([](const proto::ClientMsg& m) { return m.Pong; });
  ASSERT_TRUE(pong) << "the nested Ping must be answered";
  auto s = agent.WaitFor([](const AgentSnap& s) { return s.HasLog("(nested)"); });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->HasLog("tunnel 1 open on 127.0.0.1:4242 (nested)"));
  ASSERT_EQ(s->tunnels.size(), 1u);
  EXPECT_EQ(s->tunnels[0].port, 4242);
  ASSERT_TRUE(TcpRoundTrip(*r, 1, 1, "after the deep values"));
  auto after = agent.Snap();
  ASSERT_TRUE(after);
  EXPECT_TRUE(agent.Alive());
  Report("stray data and deep nesting", *before, *after);
}

}  // namespace
}  // namespace corvale::faults
