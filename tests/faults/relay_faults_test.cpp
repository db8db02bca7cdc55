// Faults around the real relay process: the relay killed mid-stream and
// restarted, a local service that is down and then up, and a local service
// that stops reading while its public client uploads. Each test prints the
// agent's descriptors, threads and resident memory before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "net/token.h"
#include "support.h"

namespace corvale::faults {
namespace {

bool Open(const AgentSnap& s, std::size_t n) {
  return s.tunnels.size() == n &&
         std::all_of(s.tunnels.begin(), s.tunnels.end(), [](auto& t) { return t.state == 1; });
}

// One echo round trip of a pattern on a fresh public connection.
bool EchoOnce(std::uint16_t port, std::size_t n, std::uint64_t seed) {
  Stream s = Stream::Connect(port);
  if (!s.ok()) return false;
  const std::string data = Pattern(n, seed);
  if (!s.WriteAll(data)) return false;
  return s.ReadString(n, 10000ms) == data;
}

TEST(RelayFaults, RelayKilledWhileFiftyConnectionsStream) {
  TcpEcho echo;
  const std::uint16_t port = StablePort();
  ASSERT_NE(port, 0);
  const std::string secret = "kill-9-secret";
  auto relay = std::make_unique<RelayProcess>(StableRelayArgs(port, secret));
  ASSERT_TRUE(relay->ok());
  AgentProcess agent(relay->Addr(), secret);
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, echo.Addr());
  auto open = agent.WaitFor([](const AgentSnap& s) { return Open(s, 1); });
  ASSERT_TRUE(open && Open(*open, 1));
  const std::uint16_t publicPort = open->tunnels[0].port;
  ASSERT_TRUE(EchoOnce(publicPort, 1000, 1));  // warms the path the baseline should include
  auto baseline = agent.WaitFor([](const AgentSnap&) { return true; });
  ASSERT_TRUE(baseline);

  // 50 connections: one verified round trip each, then bytes left in flight.
  constexpr int kConns = 50;
  std::vector<Stream> streams;
  for (int i = 0; i < kConns; ++i) {
    streams.push_back(Stream::Connect(publicPort));
    ASSERT_TRUE(streams.back().ok());
  }
  for (int i = 0; i < kConns; ++i) {
    const std::string data = Pattern(16384, 100 + i);
    ASSERT_TRUE(streams[i].WriteAll(data));
    ASSERT_EQ(streams[i].ReadString(data.size(), 10000ms), data) << i;
  }
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(streams[i].WriteAll(Pattern(32768, 200 + i)));
  auto busy = agent.Snap();
  ASSERT_TRUE(busy);

  const auto killedAt = std::chrono::steady_clock::now();
  relay->Kill();
  relay = std::make_unique<RelayProcess>(StableRelayArgs(port, secret));
  ASSERT_TRUE(relay->ok());
  auto back = agent.WaitFor(
      [&](const AgentSnap& s) {
        // Open in the new session: the tunnel's line comes after the end of the old one.
        return s.status == 1 && Open(s, 1) && s.LastLog("session ended") >= 0 &&
               s.LastLog("tunnel 1 open on") > s.LastLog("session ended");
      },
      8000ms);
  const auto reconnectMs =
      std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - killedAt).count();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 1);
  EXPECT_LE(reconnectMs, 4000) << "reconnect and re-announce took " << reconnectMs << " ms";
  ASSERT_TRUE(Open(*back, 1));
  EXPECT_EQ(back->tunnels[0].port, publicPort)
      << "the tunnel must come back on its old public port";

  // The old public connections died with the relay.
  for (auto& s : streams) EXPECT_TRUE(s.SeesEnd(5000ms));
  streams.clear();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(EchoOnce(publicPort, 50000, 300 + i)) << i;

  auto after = agent.WaitFor([&](const AgentSnap& s) { return s.fds <= baseline->fds; }, 10000ms);
  ASSERT_TRUE(after);
  EXPECT_LE(after->fds, baseline->fds);
  EXPECT_LE(after->threads, baseline->threads);
  std::cout << "relay SIGKILL: reconnected and re-announced in " << reconnectMs
            << " ms; fds with 50 streams " << busy->fds << "\n";
  Report("relay SIGKILL", *baseline, *after);
}

TEST(RelayFaults, LocalServiceDownThenUp) {
  const std::uint16_t localPort = StablePort();
  ASSERT_NE(localPort, 0);
  const std::string local = "127.0.0.1:" + std::to_string(localPort);
  RelayProcess relay(StableRelayArgs(0, "down-up-secret"));
  ASSERT_TRUE(relay.ok());
  AgentProcess agent(relay.Addr(), "down-up-secret");
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, local);
  auto open = agent.WaitFor([](const AgentSnap& s) { return Open(s, 1); });
  ASSERT_TRUE(open && Open(*open, 1));
  const std::uint16_t publicPort = open->tunnels[0].port;
  auto baseline = agent.Snap();
  ASSERT_TRUE(baseline);

  // Down: every public connection is ended promptly and the failure logged.
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    Stream s = Stream::Connect(publicPort);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s.SeesEnd(7000ms)) << i;
  }
  const std::string failed = " dial " + local + " failed: ";
  auto down = agent.WaitFor([&](const AgentSnap& s) {
    return std::count_if(s.logs.begin(), s.logs.end(), [&](const std::string& l) {
             return l.find(failed) != std::string::npos;
           }) == kTries;
  });
  ASSERT_TRUE(down);
  EXPECT_EQ(
      std::count_if(down->logs.begin(), down->logs.end(),
                    [&](const std::string& l) { return l.find(failed) != std::string::npos; }),
      kTries);

  // Up: the same tunnel carries traffic again.
  TcpEcho echo(localPort);
  ASSERT_EQ(echo.Port(), localPort);
  for (int i = 0; i < kTries; ++i) EXPECT_TRUE(EchoOnce(publicPort, 20000, 40 + i)) << i;
  EXPECT_EQ(echo.Accepted(), kTries);

  auto after = agent.WaitFor([&](const AgentSnap& s) { return s.fds <= baseline->fds; });
  ASSERT_TRUE(after);
  EXPECT_LE(after->fds, baseline->fds);
  Report("local service down/up", *baseline, *after);

  // Stopped while the agent and its tunnel are live, the relay ends cleanly
  // (under the sanitizers this also says nothing leaked).
  EXPECT_EQ(relay.child().Signal(SIGTERM), 0);
}

// The local service reads an 8-byte tag first: "STALL..." connections are
// then not read again until *resume turns true (or the peer hangs up); every
// other connection is echoed at once.
LocalTcpServer::Handler StallOrEcho(std::shared_ptr<std::atomic<bool>> resume) {
  return [resume](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    char tag[8];
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(tag), net::use_tuple);
    if (ec) co_return;
    if (std::string_view(tag, 5) == "STALL") {
      // The descriptor offers no wait for a hang-up alone, nor for the flag.
      asio::steady_timer tick(s.get_executor());
      while (!*resume) {
        pollfd p{s.native_handle(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) co_return;
        tick.expires_after(100ms);
        co_await tick.async_wait(net::use_tuple);
      }
    } else {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(tag), net::use_tuple);
      if (wec) co_return;
    }
    co_await LocalTcpServer::Echo()(std::move(s));
  };
}

// With flow control (our relay offers it, our agent takes it) a service that
// stops reading pauses its own connection as a direct one would: nothing is
// reset, the client's upload is held back by TCP, and the healthy
// connections beside it run at full speed.
TEST(RelayFaults, StalledLocalServiceHoldsUpOnlyItsConnection) {
  auto resume = std::make_shared<std::atomic<bool>>(false);
  LocalTcpServer service(StallOrEcho(resume));
  RelayProcess relay(StableRelayArgs(0, "stall-secret"));
  ASSERT_TRUE(relay.ok());
  AgentProcess agent(relay.Addr(), "stall-secret");
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, service.Addr());
  auto open = agent.WaitFor([](const AgentSnap& s) { return Open(s, 1); });
  ASSERT_TRUE(open && Open(*open, 1));
  const std::uint16_t publicPort = open->tunnels[0].port;
  auto baseline = agent.Snap();
  ASSERT_TRUE(baseline);

  // The stalled upload: written until the healthy connections are done (or
  // 60 s), as far as back-pressure lets it.
  Stream stalled = Stream::Connect(publicPort);
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled.WriteAll(std::string("STALL---")));
  std::atomic<std::uint64_t> stalledBytes{0};
  std::atomic<bool> stopStalled{false};
  std::thread stallWriter([&] {
    const std::string block = Pattern(65536, 7);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stopStalled && std::chrono::steady_clock::now() < end) {
      pollfd p{stalled.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t w = ::send(stalled.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
      stalledBytes += static_cast<std::uint64_t>(w);
    }
  });

  // 20 healthy connections upload at the same time, each echoed and checked.
  constexpr int kConns = 20;
  constexpr std::size_t kBytes = 2u << 20;
  std::vector<Stream> streams;
  for (int i = 0; i < kConns; ++i) {
    streams.push_back(Stream::Connect(publicPort));
    ASSERT_TRUE(streams.back().ok());
  }
  std::vector<std::uint64_t> sent(kConns), got(kConns);
  std::vector<std::thread> writers, readers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConns; ++i) {
    writers.emplace_back([&, i] {
      std::string data = "GOOD----" + Pattern(kBytes, 500 + i);
      sent[i] = Fnv(data);
      streams[i].WriteAll(data);
    });
    readers.emplace_back([&, i] {
      std::string back = streams[i].ReadString(kBytes + 8, 60000ms);
      got[i] = Fnv(back);
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(got[i], sent[i]) << "connection " << i;

  stopStalled = true;
  stallWriter.join();
  // Held back, not buffered without end: the credit window plus the socket
  // buffers of the two hops, a few tens of MiB at the very most.
  EXPECT_LT(stalledBytes.load(), 64u << 20);
  auto snap = agent.Snap();
  ASSERT_TRUE(snap);
  for (const auto& l : snap->logs) EXPECT_EQ(l.find("reset"), std::string::npos) << l;
  // The service reads again: the paused connection drains and ends.
  *resume = true;
  stalled.Close();
  streams.clear();

  auto after = agent.WaitFor([&](const AgentSnap& s) { return s.fds <= baseline->fds; });
  ASSERT_TRUE(after);
  EXPECT_LE(after->fds, baseline->fds);
  std::cout << "stalled local service: the stalled client sent " << stalledBytes
            << " bytes; 20 healthy "
            << "connections moved " << (2.0 * kConns * kBytes / (1 << 20)) / secs
            << " MiB/s (up + echo)\n";
  Report("stalled local service", *baseline, *after);
}

// Strangers that announce a frame of the largest size and then send nothing
// must not make the relay hold that much memory for each of them.
TEST(RelayFaults, UnauthenticatedConnectionsCannotInflateRelayMemory) {
  RelayProcess relay(StableRelayArgs(0, "inflate-secret"));
  ASSERT_TRUE(relay.ok());
  const auto port = relay.Port();
  const long idle = RssKiB(relay.Pid());
  constexpr int kStrangers = 300;
  std::vector<Stream> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    // Spread over addresses so that the per-address cap lets them all in.
    const std::string from = "127.0.1." + std::to_string(1 + i / 30);
    strangers.push_back(Stream::ConnectFrom(from.c_str(), port));
    ASSERT_TRUE(strangers.back().ok());
    ASSERT_TRUE(strangers.back().WriteAll(std::string("\x00\x10\x00\x00", 4)));
  }
  // An agent still gets through, which also shows the relay has read the
  // strangers' bytes (it serves connections in order on one thread).
  TcpEcho echo;
  AgentProcess agent(relay.Addr(), "inflate-secret");
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, echo.Addr());
  ASSERT_TRUE(agent.WaitFor([](const AgentSnap& s) { return Open(s, 1); }));
  const long busy = RssKiB(relay.Pid());
  std::cout << "relay RSS idle " << idle << " KiB, with " << kStrangers
            << " strangers announcing 1 MiB frames " << busy << " KiB\n";
  EXPECT_LT(busy - idle, 64 * 1024)
      << "each stranger made the relay hold about " << (busy - idle) / kStrangers << " KiB";
}

// A wave of strangers that connect and say nothing: each costs the relay a
// few KiB while it lasts, the excess from one address is refused at once, an
// agent is served meanwhile, and the memory goes back once they are gone.
TEST(RelayFaults, SilentWaveIsCappedCheapAndGivenBack) {
  TempDir dir;
  const std::string logPath = dir.path() + "/relay.log";
  RelayProcess relay(StableRelayArgs(0, "wave-secret"), {}, logPath);
  ASSERT_TRUE(relay.ok());
  const auto port = relay.Port();
  const long idle = RssKiB(relay.Pid());
  constexpr int kAddresses = 25, kPerAddress = 80, kCap = 32;
  std::vector<Stream> strangers;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.2." + std::to_string(1 + a);
    for (int i = 0; i < kPerAddress; ++i) {
      strangers.push_back(Stream::ConnectFrom(from.c_str(), port));
      ASSERT_TRUE(strangers.back().ok());
    }
  }
  // The relay accepts in order on one thread: once the agent is served it has
  // dealt with every stranger before it.
  TcpEcho echo;
  AgentProcess agent(relay.Addr(), "wave-secret");
  ASSERT_TRUE(agent.ok());
  agent.Add("Tcp", 0, echo.Addr());
  ASSERT_TRUE(agent.WaitFor([](const AgentSnap& s) { return Open(s, 1); }));
  const long busy = RssKiB(relay.Pid());
  int refused = 0;
  for (auto& s : strangers) {
    char c;
    if (s.ReadSome(&c, 1, 0ms) == 0) ++refused;
  }
  EXPECT_EQ(refused, kAddresses * (kPerAddress - kCap));

  strangers.clear();
  // Code first run during the wave stays resident, and the allocator keeps
  // a little; 2,000 strangers used to leave 140 MiB behind.
  const long bound = idle + 6 * 1024;
  long after = RssKiB(relay.Pid());
  if (testing::kRssMeaningful) {
    EXPECT_TRUE(WaitUntil([&] { return (after = RssKiB(relay.Pid())) <= bound; }, 10000ms))
        << "RSS " << after << " KiB, started at " << idle << " KiB";
  }
  std::cout << "relay RSS idle " << idle << " KiB, with " << kAddresses * kCap << " of "
            << kAddresses * kPerAddress << " silent connections admitted " << busy
            << " KiB, after they left " << after << " KiB\n";
  if (testing::kRssMeaningful) {
    EXPECT_LT(busy - idle, 16 * 1024);
  }

  relay.Stop();
  std::ifstream log(logPath);
  std::size_t refusedLines = 0;
  for (std::string line; std::getline(log, line);) {
    refusedLines += line.find("refused: too many connections") != std::string::npos;
  }
  EXPECT_LE(refusedLines, static_cast<std::size_t>(kAddresses * 3))
      << "refusals are logged a few times per address, then counted";
}

}  // namespace
}  // namespace corvale::faults
