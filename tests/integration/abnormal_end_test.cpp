// The real relay program and the real agent: when the agent goes away in the
// middle of a download, the player sees a broken connection, not a complete
// file.
#include <gtest/gtest.h>

#include <optional>

#include <asio/write.hpp>

#include "agent_harness.h"
#include "net/token.h"

namespace corvale::testing {
namespace {

TEST(AbnormalEnd, PlayerSeesResetWhenTheAgentGoesAwayMidTransfer) {
  RelayProcess r({"-listen", "127.0.0.1:0", "-public-host", "127.0.0.1", "-secret", "s"});
  ASSERT_TRUE(r.ok());
  // A service that sends without end, as a large download does.
  LocalTcpServer service([](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    const std::string block = Pattern(64 * 1024, 9);
    for (;;) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), net::use_tuple);
      if (ec) co_return;
    }
  });
  ASSERT_TRUE(service.ok());
  std::optional<Agent> agent;
  agent.emplace(client::Config{r.Addr(), "s", "abnormal"});
  (*agent)->Send(client::CmdAddTunnel{"Tcp", 0, service.Addr()});
  auto t = agent->WaitTunnel(1, client::TunnelOpen);
  ASSERT_TRUE(t);

  Stream player = Stream::Connect(t->PublicPort);
  ASSERT_TRUE(player.ok());
  EXPECT_EQ(player.ReadString(256 * 1024, 10000ms).size(), 256u * 1024);
  agent.reset();  // its connection to the relay is gone, and with it the session

  char buf[65536];
  long n;
  do {
    n = player.ReadSome(buf, sizeof buf, 10000ms);
  } while (n > 0);
  EXPECT_EQ(n, -1) << "a clean end of stream after a cut-off transfer";
  EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
}  // namespace corvale::testing
