// One slow party holds up nobody else: a local service and a public client
// each stop reading for 10 s in the middle of a 48 MiB transfer while a UDP
// echo through another tunnel of the same session keeps answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "agent_harness.h"

namespace corvale::testing {
namespace {

using client::CmdAddTunnel;
using client::StatusConnected;
using client::TunnelOpen;

constexpr std::size_t kTransfer = 48u << 20;
constexpr auto kStall = 10s;
constexpr auto kPingEvery = 20ms;

// How long a stalled reader may keep a writer (or a reader) waiting.
constexpr auto kPatience = 30000ms;

struct UdpFigures {
  std::size_t sent = 0;
  std::size_t lost = 0;
  Ms p99{0};
};

// Echoes one numbered datagram every kPingEvery for the given time; one
// without a reply within a second is lost.
UdpFigures PingFor(std::uint16_t port, std::chrono::steady_clock::duration span) {
  using clock = std::chrono::steady_clock;
  Datagrams sock;
  std::vector<clock::time_point> sentAt;
  std::vector<std::optional<clock::duration>> rtt;
  const auto end = clock::now() + span;
  auto next = clock::now();
  auto receiveUntil = [&](clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(until - clock::now());
      auto d = sock.Recv(std::max(left, Ms(0)));
      if (!d) return;
      std::size_t seq = std::stoul(d->first);
      if (seq < rtt.size() && !rtt[seq]) rtt[seq] = clock::now() - sentAt[seq];
    }
  };
  while (clock::now() < end) {
    sentAt.push_back(clock::now());
    rtt.emplace_back();
    sock.SendTo(port, std::to_string(sentAt.size() - 1));
    next += kPingEvery;
    receiveUntil(next);
  }
  receiveUntil(clock::now() + 1s);
  UdpFigures f;
  f.sent = rtt.size();
  std::vector<clock::duration> got;
  for (const auto& r : rtt) {
    if (r) got.push_back(*r);
  }
  f.lost = f.sent - got.size();
  if (!got.empty()) {
    std::sort(got.begin(), got.end());
    f.p99 = std::chrono::duration_cast<Ms>(
        got[(got.size() * 99) / 100 == got.size() ? got.size() - 1 : (got.size() * 99) / 100]);
  }
  return f;
}

TEST(Isolation, StalledReadersHoldUpNobody) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok()) << r.error();
  UdpEcho echo;
  Listener sinkSvc;    // stops reading the upload
  Listener sourceSvc;  // sends the download
  Agent a(client::Config{r.Addr(), "test-secret", "iso"});
  ASSERT_TRUE(a.WaitStatus(StatusConnected));
  a->Send(CmdAddTunnel{"Tcp", 0, "127.0.0.1:" + std::to_string(sinkSvc.Port())});
  a->Send(CmdAddTunnel{"Tcp", 0, "127.0.0.1:" + std::to_string(sourceSvc.Port())});
  a->Send(CmdAddTunnel{"Udp", 0, echo.Addr()});
  auto up = a.WaitTunnel(1, TunnelOpen);
  auto down = a.WaitTunnel(2, TunnelOpen);
  auto game = a.WaitTunnel(3, TunnelOpen);
  ASSERT_TRUE(up && down && game);
  // Without the extension only the agent's half can hold: it keeps serving
  // everybody, but a service that stops reading loses its connection, and
  // the stalled download is the relay's to isolate.
  const bool flow = Logged(a->Snapshot(), "flow control on");

  const std::string upload = Pattern(kTransfer, 21);
  const std::string download = Pattern(kTransfer, 22);
  std::promise<void> stallOver;
  std::shared_future<void> over = stallOver.get_future().share();

  auto sinkGot = std::async(std::launch::async, [&] {
    Stream s = sinkSvc.Accept(10000ms);
    over.wait();
    return s.ok() ? s.ReadToEnd(kPatience) : std::nullopt;
  });
  auto uploaded = std::async(std::launch::async, [&] {
    Stream s = Stream::Connect(up->PublicPort);
    bool ok = s.ok() && s.WriteAll(upload, kPatience);
    if (ok) s.ShutdownWrite();
    if (ok) ok = s.SeesEnd(30000ms);
    return ok;
  });
  std::future<bool> sourceSent;
  std::future<std::optional<std::string>> downloaded;
  if (flow) {
    sourceSent = std::async(std::launch::async, [&] {
      Stream s = sourceSvc.Accept(10000ms);
      return s.ok() && s.WriteAll(download, kPatience);
    });
    downloaded = std::async(std::launch::async, [&] {
      Stream s = Stream::Connect(down->PublicPort);
      over.wait();
      return s.ok() ? s.ReadToEnd(kPatience) : std::nullopt;
    });
  }

  const UdpFigures udp = PingFor(game->PublicPort, kStall);
  stallOver.set_value();
  std::cout << "udp during the stalls: " << udp.sent << " sent, " << udp.lost << " lost, p99 "
            << udp.p99.count() << " ms" << (flow ? "" : " (no flow control)") << "\n";
  // Without the extension the relay pours the upload into the shared link
  // until the agent resets it, and datagrams queue behind that burst; the
  // agent itself never waits on the stalled service (it used to, 3 s).
  // A datagram held up by a stall waits for seconds; the bounds stay well
  // clear of a sanitized build on a busy machine (the figures themselves are
  // bench/run's stall case).
  EXPECT_LT(udp.p99, flow ? 500ms : 1000ms);
  EXPECT_LT(udp.lost * 50, udp.sent) << "2 % or more lost";

  auto sunk = sinkGot.get();
  const bool uploadOk = uploaded.get();
  if (!flow) {
    EXPECT_TRUE(Logged(a->Snapshot(), "reset: local service"))
        << "the stalled service kept its connection";
    return;
  }
  EXPECT_TRUE(uploadOk);
  ASSERT_TRUE(sunk.has_value()) << "upload reset";
  EXPECT_EQ(sunk->size(), kTransfer);
  EXPECT_EQ(Fnv(*sunk), Fnv(upload));
  EXPECT_TRUE(sourceSent.get());
  auto got = downloaded.get();
  ASSERT_TRUE(got.has_value()) << "download reset";
  EXPECT_EQ(got->size(), kTransfer);
  EXPECT_EQ(Fnv(*got), Fnv(download));
  EXPECT_FALSE(Logged(a->Snapshot(), "reset")) << "a connection was reset";
}

}  // namespace
}  // namespace corvale::testing
