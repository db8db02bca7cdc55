// The real corvale binary in a terminal (tmux) against the real relay, all
// on loopback: what a user sees and does, end to end.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace corvale::e2e {
namespace {

// Quits with `key` and checks that the program ended with status 0 and gave
// the terminal back: no alternate screen, no mouse reporting left on.
void QuitWith(const Tmux& t, const TempDir& home, const std::string& key) {
  t.Keys({key});
  std::string screen;
  // The pane dies once everything in it ended; the shell around the agent
  // wrote the agent's status before that.
  ASSERT_TRUE(t.WaitForExit(screen)) << screen;
  EXPECT_EQ(ReadAll(home.path() + "/exit-status"), "0\n");
  EXPECT_EQ(t.Query("#{alternate_on}#{mouse_any_flag}#{mouse_button_flag}"), "000");
  EXPECT_EQ(t.Capture().find("corvale-lite"), std::string::npos);
}

using TmuxE2E = TmuxTest;

// A new user: splash, theme, setup with a pasted join string, a game preset,
// traffic through the tunnel, quit; the choice is remembered.
TEST_F(TmuxE2E, FirstRunFromSplashToTraffic) {
  TcpEcho game(25565);
  if (!game.ok()) GTEST_SKIP() << "127.0.0.1:25565 is taken on this machine";
  RelayProcess relay(RelayArgs("e2e-secret-1"));
  ASSERT_TRUE(relay.ok());
  TempDir home;
  Tmux t(AgentCommand(home), 100, 30);
  ASSERT_TRUE(t.ok());

  std::string screen;
  ASSERT_TRUE(t.WaitForText("cycle theme", screen)) << screen;
  EXPECT_NE(screen.find("self-hosted tunnel — no website, no account"), std::string::npos);
  EXPECT_NE(screen.find("▸ catppuccin mocha"), std::string::npos);

  t.Keys({"Right"});
  ASSERT_TRUE(t.WaitForText("▸ tokyo night", screen)) << screen;
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("paste join string", screen)) << screen;

  t.Paste(relay.Join());
  const std::string masked = "cv1://" + std::string("••••••••••••") + "@" + relay.Addr() + "▍";
  ASSERT_TRUE(t.WaitForText(masked, screen)) << screen;
  EXPECT_EQ(screen.find("e2e-secret-1"), std::string::npos);
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("pick a game", screen)) << screen;
  EXPECT_NE(screen.find("▸ Minecraft (Java)"), std::string::npos);

  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return OpenPort(s, "Tcp") != 0; }, screen))
      << screen;
  EXPECT_NE(screen.find("● connected"), std::string::npos) << screen;
  EXPECT_NE(screen.find(":25565"), std::string::npos);
  const int port = OpenPort(screen, "Tcp");

  EXPECT_EQ(TcpRoundTrip(static_cast<std::uint16_t>(port), "hello through the tunnel"),
            "hello through the tunnel");
  const std::regex grown(R"(↑ [1-9][0-9.]*[KMGT]?B   ↓ [1-9][0-9.]*[KMGT]?B)");
  ASSERT_TRUE(t.WaitFor([&](const std::string& s) { return std::regex_search(s, grown); }, screen))
      << screen;

  QuitWith(t, home, "q");
  // The tunnel is saved after the three keys, to be asked for again next time.
  const std::string file = ReadAll(home.path() + "/corvale-lite/config.toml");
  EXPECT_EQ(
      file.rfind("relay = \"" + relay.Addr() +
                     "\"\nsecret = \"e2e-secret-1\"\ntheme = \"tokyo night\"\n\n[[tunnels]]\n",
                 0),
      0u)
      << file;
  EXPECT_NE(file.find("local = \"127.0.0.1:25565\"\nport = " + std::to_string(port) + "\n"),
            std::string::npos)
      << file;
}

// A join string on the command line: a custom UDP tunnel through the form,
// datagrams both ways, then the tunnel deleted.
TEST_F(TmuxE2E, CustomUdpTunnelAddedAndDeleted) {
  UdpEcho service;
  ASSERT_TRUE(service.ok());
  RelayProcess relay(RelayArgs("e2e-secret-2"));
  ASSERT_TRUE(relay.ok());
  TempDir home;
  Tmux t(AgentCommand(home, Quote(relay.Join())), 100, 30);
  ASSERT_TRUE(t.ok());

  std::string screen;
  ASSERT_TRUE(t.WaitForText("pick a game", screen)) << screen;
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("no tunnels yet.", screen)) << screen;
  ASSERT_TRUE(t.WaitForText("● connected", screen)) << screen;

  t.Keys({"a"});
  ASSERT_TRUE(t.WaitForText("custom tunnel", screen)) << screen;
  t.Keys({"Right"});
  ASSERT_TRUE(t.WaitForText("udp", screen)) << screen;
  t.Keys({"Tab", "Tab", "Tab"});
  t.Type(std::to_string(service.Port()));
  ASSERT_TRUE(t.WaitForText(std::to_string(service.Port()) + "▍", screen)) << screen;
  t.Keys({"Enter"});

  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return OpenPort(s, "Udp") != 0; }, screen))
      << screen;
  EXPECT_NE(screen.find(":" + std::to_string(service.Port())), std::string::npos);
  const int port = OpenPort(screen, "Udp");
  EXPECT_EQ(UdpRoundTrip(static_cast<std::uint16_t>(port), "ping over udp"), "ping over udp");

  t.Keys({"d"});
  ASSERT_TRUE(t.WaitForText("delete tunnel?", screen)) << screen;
  // Named as its row shows it.
  EXPECT_NE(screen.find(":" + std::to_string(port) +
                        " → 127.0.0.1:" + std::to_string(service.Port()) + " will be closed"),
            std::string::npos)
      << screen;
  t.Keys({"y"});
  ASSERT_TRUE(t.WaitForText("no tunnels yet.", screen)) << screen;

  QuitWith(t, home, "C-c");
  // A join string given at start is saved without a theme.
  EXPECT_EQ(ReadAll(home.path() + "/corvale-lite/config.toml"),
            "relay = \"" + relay.Addr() + "\"\nsecret = \"e2e-secret-2\"\ntheme = \"\"\n");
}

TEST_F(TmuxE2E, WrongSecretShowsDenied) {
  RelayProcess relay(RelayArgs("the-right-one"));
  ASSERT_TRUE(relay.ok());
  TempDir home;
  Tmux t(AgentCommand(home, Quote("cv1://the-wrong-one@" + relay.Addr())), 100, 30);
  ASSERT_TRUE(t.ok());
  std::string screen;
  // The picker opens first and hides the header; closing it shows the status.
  ASSERT_TRUE(t.WaitForText("pick a game", screen)) << screen;
  t.Keys({"Escape"});
  // The header's status, and the activity log's line for it.
  const std::regex denied(R"(● denied: \S)");
  ASSERT_TRUE(t.WaitFor(
      [&](const std::string& s) {
        return std::regex_search(s, denied) && s.find("relay denied: ") != std::string::npos;
      },
      screen))
      << screen;
  EXPECT_NE(screen.find("corvale-lite  → " + relay.Addr()), std::string::npos) << screen;
  QuitWith(t, home, "q");
}

// The screens in the smallest and a large common terminal size.
TEST_F(TmuxE2E, OtherWindowSizes) {
  RelayProcess relay(RelayArgs("e2e-secret-4"));
  ASSERT_TRUE(relay.ok());
  for (auto [w, h] : {std::pair{80, 24}, std::pair{200, 50}}) {
    TempDir home;
    Tmux t(AgentCommand(home), w, h);
    ASSERT_TRUE(t.ok());
    std::string screen;
    // The splash stack is 26 lines: in 24 rows its top and its key help (the
    // last line) stay on screen, the rows above the key help are cut.
    ASSERT_TRUE(t.WaitForText("cycle theme", screen)) << w << "x" << h << "\n" << screen;
    EXPECT_NE(screen.find("self-hosted tunnel"), std::string::npos) << screen;
    EXPECT_NE(screen.find("▸ catppuccin mocha"), std::string::npos) << screen;
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("paste join string", screen)) << screen;
    t.Paste(relay.Join());
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("CS / Source", screen)) << w << "x" << h << "\n" << screen;
    EXPECT_NE(screen.find("pick a game"), std::string::npos) << screen;
    t.Keys({"Escape"});
    // The header and the key help are on screen in either size. Both are
    // awaited: a capture may catch the terminal between the two lines.
    ASSERT_TRUE(t.WaitFor(
        [](const std::string& s) {
          return s.find("● connected") != std::string::npos &&
                 s.find("q  quit") != std::string::npos;
        },
        screen))
        << screen;
    EXPECT_NE(screen.find("corvale-lite  → " + relay.Addr()), std::string::npos) << screen;
    QuitWith(t, home, "q");
  }
}

}  // namespace
}  // namespace corvale::e2e
