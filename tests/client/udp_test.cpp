// UDP forwarding, and what the end of a session releases.
#include <gtest/gtest.h>

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "harness.h"
#include "net/token.h"

namespace corvale::client::testing {
namespace {

// The test thread plays the local UDP service.
struct LocalUdp {
  asio::io_context ioc;
  udp::socket sock{ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string Addr() { return "127.0.0.1:" + std::to_string(sock.local_endpoint().port()); }
  // One datagram and its sender; nullopt when none comes within limit.
  std::optional<std::pair<proto::Bytes, udp::endpoint>> Recv(ms limit = kWait) {
    if (!readable(static_cast<int>(sock.native_handle()), limit)) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    std::size_t n = sock.receive_from(asio::buffer(buf), from);
    return std::make_pair(proto::Bytes(buf.begin(), buf.begin() + n), from);
  }
};

bool portFree(std::uint16_t port) {
  asio::io_context ioc;
  udp::socket probe(ioc);
  probe.open(udp::v4());
  asio::error_code ec;
  probe.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

using Udp = ConnectedClient;

TEST_F(Udp, EachPeerHasItsOwnSocketAndGetsItsReplies) {
  LocalUdp svc;
  addTunnels(client, *a, {CmdAddTunnel{"Udp", 0, svc.Addr()}});

  const std::string p1 = "198.51.100.1:1000";
  const std::string p2 = "198.51.100.2:2000";
  a->SendAll({UdpData(1, p1, text("a")), UdpData(1, p1, text("bb")),
              UdpData(1, p2, proto::Bytes(1200, 7))});
  auto d1 = svc.Recv();
  auto d2 = svc.Recv();
  auto d3 = svc.Recv();
  ASSERT_TRUE(d1 && d2 && d3);
  EXPECT_EQ(d1->first, text("a"));
  EXPECT_EQ(d2->first, text("bb"));
  EXPECT_EQ(d3->first.size(), 1200u);
  EXPECT_EQ(d1->second, d2->second) << "one socket per peer";
  EXPECT_NE(d1->second.port(), d3->second.port()) << "a second peer gets a second socket";

  // Replies go back to the peer whose socket received them; an empty
  // datagram is forwarded as empty data.
  svc.sock.send_to(asio::buffer(std::string(300, 'r')), d1->second);
  svc.sock.send_to(asio::buffer("", 0), d3->second);
  std::map<std::string, proto::Bytes> replies;
  for (int i = 0; i < 2; ++i) {
    auto m = a->Read();
    ASSERT_TRUE(m.UdpData.has_value());
    EXPECT_EQ(m.UdpData->Tid, 1u);
    ASSERT_TRUE(m.UdpData->Data.has_value());
    replies[m.UdpData->Peer] = *m.UdpData->Data;
  }
  EXPECT_EQ(replies[p1], proto::Bytes(300, 'r'));
  ASSERT_EQ(replies.count(p2), 1u);
  EXPECT_TRUE(replies[p2].empty());
  auto s = client->Snapshot();
  EXPECT_EQ(s.BytesDown, 1203u);
  EXPECT_EQ(s.BytesUp, 300u);
  EXPECT_EQ(s.Tunnels[0].Conns, 0u);

  // Unknown tunnel: dropped, nothing counted, nothing sent back.
  a->Send(UdpData(99, p1, text("lost")));
  EXPECT_TRUE(a->Barrier().empty());
  EXPECT_EQ(client->Snapshot().BytesDown, 1203u);
  EXPECT_FALSE(svc.Recv(ms(0)).has_value());

  // A removed tunnel keeps its existing peers; a new peer is dropped. The
  // new peer's datagram is handled first, so it would arrive first.
  client->Send(CmdRemoveTunnel{1});
  auto closed = a->Read();
  ASSERT_TRUE(closed.CloseTunnel.has_value());
  a->SendAll({UdpData(1, "198.51.100.3:3000", text("new")), UdpData(1, p1, text("old"))});
  auto d4 = svc.Recv();
  ASSERT_TRUE(d4.has_value());
  EXPECT_EQ(d4->first, text("old"));
  EXPECT_EQ(d4->second, d1->second);
  a->Barrier();
  EXPECT_FALSE(svc.Recv(ms(0)).has_value());
}

// When the relay connection ends, every local UDP socket is closed and every
// forwarded TCP connection is reset towards its local service.
TEST_F(Udp, SessionEndReleasesLocalSockets) {
  LocalUdp svc;
  std::promise<void> tcpGotAll;
  std::promise<std::size_t> tcpEnded;
  LocalTcpServer reader([&](tcp::socket s) -> asio::awaitable<void> {
    std::size_t total = 0;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::use_tuple);
      if (total < 3 && total + n >= 3) tcpGotAll.set_value();
      total += n;
      if (ec) break;
    }
    tcpEnded.set_value(total);
  });
  addTunnels(client, *a,
             {CmdAddTunnel{"Udp", 0, svc.Addr()}, CmdAddTunnel{"Tcp", 0, reader.Addr()}});
  a->SendAll({UdpData(1, "198.51.100.1:1000", text("x")), NewTcp(3, 2), TcpData(3, text("abc"))});
  auto d = svc.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(portFree(d->second.port()));
  // The local dial runs on its own: end the session only once it has
  // delivered, or the session could end before the service was reached.
  ASSERT_EQ(tcpGotAll.get_future().wait_for(kWait), std::future_status::ready);

  a->Close();
  ASSERT_TRUE(client.WaitLog("session ended: "));
  EXPECT_TRUE(portFree(d->second.port()));
  auto ended = tcpEnded.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ended.get(), 3u);
}

// A local service that was down when the first datagram came (the socket
// then holds a "port unreachable" error) and starts later still gets its
// replies forwarded.
TEST_F(Udp, ServiceStartingLateStillGetsReplies) {
  std::uint16_t port;
  {
    LocalUdp probe;
    port = probe.sock.local_endpoint().port();
  }
  const std::string local = "127.0.0.1:" + std::to_string(port);
  addTunnels(client, *a, {CmdAddTunnel{"Udp", 0, local}});
  const std::string peer = "198.51.100.1:1000";
  a->Send(UdpData(1, peer, text("nobody home")));
  a->Barrier();

  asio::io_context ioc;
  udp::socket svc(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  a->Send(UdpData(1, peer, text("hello")));
  ASSERT_TRUE(readable(static_cast<int>(svc.native_handle()), kWait));
  std::vector<std::uint8_t> buf(100);
  udp::endpoint from;
  std::size_t n = svc.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(proto::Bytes(buf.begin(), buf.begin() + n), text("hello"));
  svc.send_to(asio::buffer(std::string("back")), from);
  auto m = a->Read();
  ASSERT_TRUE(m.UdpData.has_value());
  EXPECT_EQ(m.UdpData->Peer, peer);
  EXPECT_EQ(*m.UdpData->Data, text("back"));
}

// Peers go least recently used first, and traffic either way counts as use:
// an active player keeps its local port through a flood of new ones.
TEST_F(Udp, ActivePeerKeepsItsPortThroughAFloodOfNewOnes) {
  LocalUdp svc;
  addTunnels(client, *a, {CmdAddTunnel{"Udp", 0, svc.Addr()}});
  const std::string player = "198.51.100.1:1000";
  a->Send(UdpData(1, player, text("hello")));
  auto first = svc.Recv();
  ASSERT_TRUE(first.has_value());
  const udp::endpoint playerPort = first->second;

  constexpr int kNewPorts = 5000;
  constexpr int kRound = 100;  // well under the table's size
  for (int round = 0; round * kRound < kNewPorts; ++round) {
    std::vector<proto::ServerMsg> flood;
    for (int i = 0; i < kRound; ++i)
      flood.push_back(
          UdpData(1, "203.0.113.7:" + std::to_string(10000 + round * kRound + i), text("x")));
    a->SendAll(flood);
    if (round % 2 == 0) {
      // The player speaks: it still arrives from its first port.
      a->Send(UdpData(1, player, text("p" + std::to_string(round))));
      std::optional<std::pair<proto::Bytes, udp::endpoint>> d;
      while ((d = svc.Recv()) && d->first == text("x")) {
      }
      ASSERT_TRUE(d.has_value());
      ASSERT_EQ(d->first, text("p" + std::to_string(round)));
      ASSERT_EQ(d->second, playerPort) << "after " << round * kRound << " new ports";
    } else {
      // Only the service speaks to the player: its socket is still there.
      a->Barrier();
      svc.sock.send_to(asio::buffer("r", 1), playerPort);
      auto m = a->ReadUntil([](const proto::ClientMsg& x) { return x.UdpData.has_value(); });
      ASSERT_TRUE(m.has_value()) << "after " << round * kRound << " new ports";
      ASSERT_EQ(m->UdpData->Peer, player);
    }
  }
}

}  // namespace
}  // namespace corvale::client::testing
