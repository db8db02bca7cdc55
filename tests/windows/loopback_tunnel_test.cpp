// The tunnel client and the relay exchanging real traffic on 127.0.0.1: a TCP
// echo and a UDP echo reached through the relay's public ports, under wine.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/client.h"
#include "relay/relay.h"
#include "support/running_client.h"
#include "support/tcp_server.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::ip::udp;

// Each test gets a relay on an ephemeral loopback port running on its own thread, plus a client
// connected to it.
class LoopbackTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    relay::Options opts;
    opts.Listen = "127.0.0.1:0";
    opts.PublicHost = "127.0.0.1";
    opts.Bind = "127.0.0.1";
    opts.Secret = "wine-secret";
    // Relay log output is discarded.
    opts.Log = [](std::string_view) {};
    auto started = relay::Relay::Start(opts);
    ASSERT_TRUE(started.ok()) << started.error().text();
    relay_ = std::move(*started);
    // Run() blocks until Stop(), so it gets its own thread. TearDown joins that thread.
    relay_thread_ = std::thread([this] { relay_->Run(); });

    // Over the encrypted link (the relay serves no other by default), so the
    // handshake and its crypto run under this platform too.
    const std::string join = relay_->JoinString();
    // The last config field is whatever follows the last '/' in the relay's join string.
    client_ = std::make_unique<testing::RunningClient>(
        client::Config{"127.0.0.1:" + std::to_string(relay_->Port()), "wine-secret", "wine",
                       join.substr(join.rfind('/') + 1)});
  }

  // The client is torn down first, while the relay is still running. If SetUp failed before relay_
  // was set, the thread was never started and is not joined.
  void TearDown() override {
    client_.reset();
    if (relay_) {
      relay_->Stop();
      relay_thread_.join();
    }
  }

  // Polls the client's state (it offers no notification) for up to 10 s.
  std::optional<client::Tunnel> OpenTunnel(proto::Proto p, const std::string& local) {
    (*client_)->Send(client::CmdAddTunnel{p, 0, local});
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      for (const client::Tunnel& t : (*client_)->Snapshot().Tunnels) {
        // A tunnel that reports failure ends the wait at once instead of running out the 10 s.
        if (t.LocalAddr == local && t.State == client::TunnelOpen) return t;
        if (t.LocalAddr == local && t.State == client::TunnelFailed) return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Takes the digits after the last ':' in "host:port". std::stoi throws if they are not numeric.
  static std::uint16_t PortOf(const std::string& bound) {
    return static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  }

  std::unique_ptr<relay::Relay> relay_;
  std::thread relay_thread_;
  std::unique_ptr<testing::RunningClient> client_;
  testing::EchoServices echo_;
};

TEST_F(LoopbackTunnel, TcpBytesComeBackIntact) {
  auto tunnel = OpenTunnel("Tcp", echo_.TcpAddr());
  ASSERT_TRUE(tunnel) << "tunnel did not open";

  // Fills 256 KiB with a position-dependent pattern. A reordered, dropped or repeated chunk then
  // changes the content, not just the length.
  std::string sent(256 * 1024, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 7) & 0xff);

  asio::io_context io;
  tcp::socket s(io);
  std::string got;
  bool done = false;
  auto run = [&]() -> asio::awaitable<void> {
    auto token = as_tuple(asio::use_awaitable);
    auto [cec] = co_await s.async_connect(
        {asio::ip::make_address("127.0.0.1"), PortOf(tunnel->Bound)}, token);
    if (cec) co_return;
    s.set_option(tcp::no_delay(true));
    // Write and read at once: the echo's replies must be drained while we send.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(s, asio::buffer(sent), as_tuple(asio::use_awaitable));
        },
        asio::detached);
    char buf[16384];
    // Reads until the full length has arrived. On a read error the loop stops early, and the size
    // check below reports the shortfall.
    while (got.size() < sent.size()) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), token);
      if (ec) break;
      got.append(buf, n);
    }
    done = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  // Bounds the whole exchange to 20 s. If it hangs, done stays false.
  io.run_for(20s);
  EXPECT_TRUE(done);
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "echoed bytes differ";

  auto snap = (*client_)->Snapshot();
  // Both counters must be at least the payload size, since every byte crossed the tunnel once each
  // way.
  EXPECT_GE(snap.BytesUp, sent.size());
  EXPECT_GE(snap.BytesDown, sent.size());
}

TEST_F(LoopbackTunnel, UdpDatagramsComeBack) {
  auto tunnel = OpenTunnel("Udp", echo_.UdpAddr());
  ASSERT_TRUE(tunnel) << "tunnel did not open";

  asio::io_context io;
  // The socket is bound to an ephemeral loopback port so that the echo has an address to reply to.
  udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::endpoint relay_port(asio::ip::make_address("127.0.0.1"), PortOf(tunnel->Bound));
  std::vector<std::string> replies;
  auto run = [&]() -> asio::awaitable<void> {
    auto token = as_tuple(asio::use_awaitable);
    char buf[2048];
    for (int i = 0; i < 3; ++i) {
      // Message sizes are 10, 111 and 212 bytes, all well under the 2048-byte receive buffer.
      std::string msg = "datagram " + std::to_string(i) + std::string(100 * i, 'u');
      co_await s.async_send_to(asio::buffer(msg), relay_port, token);
      // A datagram may be lost; ask again until the echo answers.
      asio::steady_timer t(io);
      // Each message gets up to 20 waits of 250 ms, about 5 s in total.
      for (int attempt = 0; attempt < 20; ++attempt) {
        udp::endpoint from;
        bool answered = false;
        t.expires_after(250ms);
        // When the timer fires, it cancels the pending receive, which then ends with an error. The
        // answered flag keeps a timer that fires late from cancelling the next receive.
        t.async_wait([&](std::error_code ec) {
          if (!ec && !answered) s.cancel();
        });
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, token);
        answered = true;
        t.cancel();
        // A reply that does not match, such as a late echo of an earlier message, is skipped. The
        // loop waits again without resending.
        if (!ec && std::string_view(buf, n) == msg) {
          replies.emplace_back(buf, n);
          break;
        }
        // The message is resent only after a timeout or a receive error.
        if (ec) co_await s.async_send_to(asio::buffer(msg), relay_port, token);
      }
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run_for(20s);
  // All three replies must arrive, in send order.
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(replies[i], "datagram " + std::to_string(i) + std::string(100 * i, 'u'));
}

}  // namespace
}  // namespace corvale
