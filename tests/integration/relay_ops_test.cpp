// corvale-relay as an operator runs it: its metrics page with real traffic
// (read by promtool as a scraper would) and the orderly stop on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>

#include "support/http.h"
#include "support/process.h"
#include "support/scripted_agent.h"

namespace corvale::testing {
namespace {

std::vector<std::string> relayArgs(std::uint16_t metricsPort = 0) {
  std::vector<std::string> args{"-listen", "127.0.0.1:0", "-public-host", "127.0.0.1",
                                "-bind",   "127.0.0.1",   "-secret",      "s"};
  if (metricsPort != 0) {
    args.insert(args.end(), {"-metrics", "127.0.0.1:" + std::to_string(metricsPort)});
  }
  return args;
}

struct Tunnelled {
  ScriptedAgent agent;
  std::uint16_t port = 0;  // the tunnel's public port
  Stream client;           // a public client, announced to the agent
  std::uint64_t conn = 0;
};

// An agent past its Hello with one TCP tunnel and one public client on it.
Tunnelled agentWithClient(std::uint16_t relayPort, const std::string& name) {
  Tunnelled t{ScriptedAgent(relayPort), 0, Stream(), 0};
  auto hello = t.agent.Hello(std::string("s"), name);
  EXPECT_TRUE(hello && hello->HelloOk);
  auto open = t.agent.Open(1, "Tcp", 0);
  EXPECT_TRUE(open && open->TunnelOk);
  if (!open || !open->TunnelOk) return t;
  t.port = PortOf(open->TunnelOk->Bound);
  t.client = Stream::Connect(t.port);
  auto announced = t.agent.NextNonPing();
  EXPECT_TRUE(announced && announced->NewTcpConn);
  if (announced && announced->NewTcpConn) t.conn = announced->NewTcpConn->Conn;
  return t;
}

TEST(RelayMetrics, CountersFollowRealTrafficAndPassPromtool) {
  const std::uint16_t metricsPort = StablePort();
  RelayProcess r(relayArgs(metricsPort));
  ASSERT_TRUE(r.ok());
  const std::uint16_t relayPort = PortOf(r.Addr());
  // Agents name themselves: the page must escape what the format reserves.
  auto t = agentWithClient(relayPort, "al\"pha\\\n");
  ASSERT_NE(t.conn, 0u);

  ASSERT_TRUE(t.client.WriteAll("hello relay"));
  auto up = t.agent.NextNonPing();
  ASSERT_TRUE(up && up->TcpData && up->TcpData->Data);
  EXPECT_EQ(std::string(up->TcpData->Data->begin(), up->TcpData->Data->end()), "hello relay");
  ASSERT_TRUE(t.agent.Data(t.conn, "back"));
  EXPECT_EQ(t.client.ReadString(4), "back");

  ScriptedAgent stranger(relayPort);
  auto denied = stranger.Hello(std::string("wrong"), "guess");
  ASSERT_TRUE(denied && denied->HelloDeny);
  auto again = t.agent.Open(1, "Tcp", 0);  // tid 1 is taken
  ASSERT_TRUE(again && again->TunnelDeny);

  auto page = HttpGet(metricsPort);
  ASSERT_TRUE(page);
  const std::string agent = R"(agent="al\"pha\\\n")";
  const std::string tunnel = agent + R"(,proto="tcp",port=")" + std::to_string(t.port) + "\"";
  struct {
    std::string series;
    std::uint64_t value;
  } expected[] = {
      {"corvale_relay_agents_connected", 1},
      {"corvale_relay_tunnels_open", 1},
      {"corvale_relay_public_connections_open", 1},
      {"corvale_relay_public_connections_accepted_total", 1},
      {R"(corvale_relay_bytes_total{direction="public_to_agent"})", 11},
      {R"(corvale_relay_bytes_total{direction="agent_to_public"})", 4},
      {R"(corvale_relay_handshakes_total{result="ok"})", 1},
      {R"(corvale_relay_handshakes_total{result="failed"})", 1},
      {R"(corvale_relay_refusals_total{cause="tunnel_request"})", 1},
      {R"(corvale_relay_resets_total{cause="agent_gone"})", 0},
      {"corvale_relay_agent_bytes_total{" + agent + R"(,direction="public_to_agent"})", 11},
      {"corvale_relay_agent_connections_open{" + agent + "}", 1},
      {"corvale_relay_tunnel_bytes_total{" + tunnel + R"(,direction="agent_to_public"})", 4},
      {"corvale_relay_tunnel_connections_accepted_total{" + tunnel + "}", 1},
  };
  for (const auto& e : expected) EXPECT_EQ(Sample(*page, e.series), e.value) << e.series;
  EXPECT_GT(Sample(*page, "process_resident_memory_bytes").value_or(0), 0u);
  EXPECT_GT(Sample(*page, "process_open_fds").value_or(0), 0u);

  if (!testing::Run({"sh", "-c", "command -v promtool"})) {
    GTEST_SKIP() << "promtool is missing (Debian package prometheus, scripts/install-deps)";
  }
  Child promtool("promtool", {"check", "metrics"});
  ASSERT_TRUE(promtool.ok());
  ASSERT_TRUE(promtool.WriteLine(page->substr(0, page->size() - 1)));
  promtool.CloseInput();
  const int status = promtool.Wait(10000ms);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << *page;
}

// SIGTERM with an agent connected and a public client open: the agent hears
// the connection end and then an orderly end of its stream (not a reset),
// nothing new is accepted, and the relay exits 0 within 5 s, also when the
// agent never ends its own side.
TEST(RelayStop, SigtermEndsAgentsInOrderWithinFiveSeconds) {
  for (bool agentEndsItsSide : {true, false}) {
    SCOPED_TRACE(agentEndsItsSide ? "agent ends its side" : "agent stays");
    RelayProcess r(relayArgs());
    ASSERT_TRUE(r.ok());
    const std::uint16_t relayPort = PortOf(r.Addr());
    auto t = agentWithClient(relayPort, "pc");
    ASSERT_NE(t.conn, 0u);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(r.Pid(), SIGTERM), 0);
    auto closed = t.agent.NextNonPing();
    ASSERT_TRUE(closed && closed->TcpClose);
    EXPECT_EQ(closed->TcpClose->Conn, t.conn);
    EXPECT_TRUE(t.client.SeesEnd());
    auto end = t.agent.NextFrame();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(proto::kEOF)) << end.error().text();
    EXPECT_FALSE(Stream::Connect(t.port).ok());
    EXPECT_FALSE(Stream::Connect(relayPort).ok());
    if (agentEndsItsSide) t.agent.stream().Close();

    const auto left =
        5000ms - std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - signalled);
    const int status = r.Wait(std::max(left, Ms(0)));
    ASSERT_NE(status, -1) << "still running 5 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace corvale::testing
