// An agent that restarts gets its tunnels back, on the same public ports,
// even when another agent tried to take one while it was away.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "harness.h"

namespace corvale::e2e {
namespace {

using namespace std::chrono_literals;

using RestartE2E = TmuxTest;

void QuitAndWait(const Tmux& t) {
  t.Keys({"C-c"});
  std::string screen;
  ASSERT_TRUE(t.WaitForExit(screen)) << screen;
}

TEST_F(RestartE2E, SamePortsComeBackEvenAfterAnotherAgentAskedForThem) {
  TcpEcho service;
  ASSERT_TRUE(service.ok());
  RelayProcess relay(RelayArgs("restart-1"));
  ASSERT_TRUE(relay.ok());
  TempDir home, otherHome;
  std::string screen;

  // First run: a tunnel on a port the relay chooses.
  auto first = std::make_unique<Tmux>(AgentCommand(home, Quote(relay.SecureJoin())), 100, 30);
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(first->WaitForText("pick a game", screen)) << screen;
  first->Keys({"Escape"});
  ASSERT_TRUE(first->WaitForText("● connected", screen)) << screen;
  AddTcpTunnel(*first, service.Port());
  ASSERT_TRUE(first->WaitFor([](const std::string& s) { return OpenPort(s, "Tcp") != 0; }, screen))
      << screen;
  const int port = OpenPort(screen, "Tcp");
  EXPECT_EQ(TcpRoundTrip(static_cast<std::uint16_t>(port), "first run"), "first run");
  QuitAndWait(*first);
  first.reset();
  const std::string saved = ReadAll(home.path() + "/corvale-lite/config.toml");
  EXPECT_NE(
      saved.find("[[tunnels]]\nproto = \"tcp\"\nlocal = \"127.0.0.1:" +
                 std::to_string(service.Port()) + "\"\nport = " + std::to_string(port) + "\n"),
      std::string::npos)
      << saved;

  // Another agent (its own instance) asks for that port meanwhile.
  Tmux other(AgentCommand(otherHome, Quote(relay.SecureJoin())), 100, 30);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.WaitForText("pick a game", screen)) << screen;
  other.Keys({"Escape"});
  ASSERT_TRUE(other.WaitForText("● connected", screen)) << screen;
  AddTcpTunnel(other, service.Port(), std::to_string(port));
  ASSERT_TRUE(other.WaitForText("port " + std::to_string(port) + " in use", screen)) << screen;

  // The restart: no picker, the saved tunnel asked for again and open on its port.
  Tmux again(AgentCommand(home), 100, 30);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(
      again.WaitFor([](const std::string& s) { return OpenPort(s, "Tcp") != 0; }, screen, 20s))
      << screen;
  EXPECT_EQ(OpenPort(screen, "Tcp"), port) << screen;
  std::cerr << screen;
  EXPECT_EQ(screen.find("pick a game"), std::string::npos) << screen;
  EXPECT_EQ(TcpRoundTrip(static_cast<std::uint16_t>(port), "after the restart"),
            "after the restart");
  EXPECT_EQ(ReadAll(home.path() + "/corvale-lite/config.toml"), saved);
}

}  // namespace
}  // namespace corvale::e2e
