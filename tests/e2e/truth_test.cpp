// What the screen says when things go wrong, with the real agent in tmux:
// a relay killed or frozen, a local service down, a refused secret, and a
// relay that sends terminal escapes in its texts.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "support/messages.h"
#include "support/scripted_relay.h"

namespace corvale::e2e {
namespace {

using namespace std::chrono_literals;

using TruthE2E = TmuxTest;

// Closes the game picker and adds a custom TCP tunnel to 127.0.0.1:port.
void CloseThePickerAndAddTcpTunnel(const Tmux& t, std::uint16_t port) {
  std::string screen;
  ASSERT_TRUE(t.WaitForText("pick a game", screen)) << screen;
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("● connected", screen)) << screen;
  AddTcpTunnel(t, port);
}

// The attribute numbers of every SGR sequence in a styled capture, colour
// arguments (38/48/58 with their values) left out.
std::set<int> StyleParams(const std::string& styled) {
  std::set<int> out;
  const std::regex sgr(R"(\x1b\[([0-9;:]*)m)");
  for (auto it = std::sregex_iterator(styled.begin(), styled.end(), sgr);
       it != std::sregex_iterator(); ++it) {
    std::vector<int> p;
    std::stringstream ss((*it)[1].str());
    for (std::string n; std::getline(ss, n, ';');)
      p.push_back(n.empty() ? 0 : std::atoi(n.c_str()));
    for (std::size_t i = 0; i < p.size(); ++i) {
      if ((p[i] == 38 || p[i] == 48 || p[i] == 58) && i + 1 < p.size()) {
        i += p[i + 1] == 5 ? 2 : p[i + 1] == 2 ? 4 : 1;
        continue;
      }
      out.insert(p[i]);
    }
  }
  return out;
}

bool ShowsOpen(const std::string& s) {
  return s.find("● open") != std::string::npos;
}

// The relay's own listening port, to start it again at the same address.
std::vector<std::string> RelayArgsAt(const RelayProcess& first, const std::string& secret) {
  std::vector<std::string> args = RelayArgs(secret);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-listen") args[i + 1] = first.Addr();
  }
  return args;
}

TEST_F(TruthE2E, RelayKilledThenRestarted) {
  TcpEcho service;
  ASSERT_TRUE(service.ok());
  auto relay = std::make_unique<RelayProcess>(RelayArgs("truth-1"));
  ASSERT_TRUE(relay->ok());
  TempDir home;
  Tmux t(AgentCommand(home, Quote(relay->Join())), 100, 30);
  ASSERT_TRUE(t.ok());
  CloseThePickerAndAddTcpTunnel(t, service.Port());
  std::string screen;
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return OpenPort(s, "Tcp") != 0; }, screen))
      << screen;

  const std::vector<std::string> again = RelayArgsAt(*relay, "truth-1");
  relay->Kill();
  // The row stops saying open as soon as the session is gone.
  ASSERT_TRUE(t.WaitFor(
      [](const std::string& s) {
        return !ShowsOpen(s) && s.find("waiting for relay") != std::string::npos;
      },
      screen))
      << screen;

  relay = std::make_unique<RelayProcess>(again);
  ASSERT_TRUE(relay->ok());
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return OpenPort(s, "Tcp") != 0; }, screen, 20s))
      << screen;
  const int port = OpenPort(screen, "Tcp");
  EXPECT_EQ(TcpRoundTrip(static_cast<std::uint16_t>(port), "back again"), "back again");
}

TEST_F(TruthE2E, LocalServiceDownShowsOnItsRow) {
  std::uint16_t local;
  {
    TcpEcho probe;  // a free port, closed again at once
    local = probe.Port();
  }
  RelayProcess relay(RelayArgs("truth-2"));
  ASSERT_TRUE(relay.ok());
  TempDir home;
  Tmux t(AgentCommand(home, Quote(relay.Join())), 100, 30);
  ASSERT_TRUE(t.ok());
  CloseThePickerAndAddTcpTunnel(t, local);
  std::string screen;
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return OpenPort(s, "Tcp") != 0; }, screen))
      << screen;
  const auto port = static_cast<std::uint16_t>(OpenPort(screen, "Tcp"));

  EXPECT_EQ(TcpRoundTrip(port, "anyone?", 3s), "");
  ASSERT_TRUE(t.WaitFor(
      [](const std::string& s) { return s.find("✕ local:") != std::string::npos && !ShowsOpen(s); },
      screen))
      << screen;

  TcpEcho service(local);
  ASSERT_TRUE(service.ok()) << "port " << local << " was taken meanwhile";
  EXPECT_EQ(TcpRoundTrip(port, "now?"), "now?");
  ASSERT_TRUE(t.WaitFor(
      [](const std::string& s) { return s.find("✕ local:") == std::string::npos && ShowsOpen(s); },
      screen))
      << screen;
}

// Frozen with SIGSTOP: the session ends by the silence rule and comes back
// after SIGCONT. The limits are shortened for the test through variables
// meant for tests only: the relay pings every 100 ms, the agent gives up
// after 2 s of silence (and waits as long for a Hello reply).
TEST_F(TruthE2E, FrozenRelayEndsTheSessionAndRecovers) {
  TcpEcho service;
  ASSERT_TRUE(service.ok());
  RelayProcess relay(RelayArgs("truth-3"), {"CORVALE_TEST_PING_MS=100"});
  ASSERT_TRUE(relay.ok());
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{relay.Pid()};
  TempDir home;
  Tmux t(AgentCommand(home, Quote(relay.Join()), "CORVALE_TEST_SILENCE_MS=2000"), 100, 30);
  ASSERT_TRUE(t.ok());
  // Filling in the form takes several of the relay's pings.
  CloseThePickerAndAddTcpTunnel(t, service.Port());
  std::string screen;
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return OpenPort(s, "Tcp") != 0; }, screen))
      << screen;

  ASSERT_EQ(::kill(relay.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(t.WaitFor(
      [](const std::string& s) {
        return s.find("session ended: relay silent for 2 s") != std::string::npos && !ShowsOpen(s);
      },
      screen, 20s))
      << screen;
  // The kernel still accepts for the frozen relay: the next attempt is
  // ended by the Hello limit instead of "connecting" for ever.
  ASSERT_TRUE(t.WaitForText("no reply to Hello in 2 s", screen, 20s)) << screen;

  ASSERT_EQ(::kill(relay.Pid(), SIGCONT), 0);
  ASSERT_TRUE(t.WaitFor(
      [](const std::string& s) {
        return OpenPort(s, "Tcp") != 0 && s.find("● connected") != std::string::npos;
      },
      screen, 30s))
      << screen;
  const int port = OpenPort(screen, "Tcp");
  EXPECT_EQ(TcpRoundTrip(static_cast<std::uint16_t>(port), "thawed"), "thawed");
}

TEST_F(TruthE2E, WrongSecretThenNewJoinStringFromDenied) {
  RelayProcess relay(RelayArgs("the-right-one"));
  ASSERT_TRUE(relay.ok());
  TempDir home;
  Tmux t(AgentCommand(home, Quote("cv1://the-wrong-one@" + relay.Addr())), 100, 30);
  ASSERT_TRUE(t.ok());
  std::string screen;
  ASSERT_TRUE(t.WaitForText("pick a game", screen)) << screen;
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("press  s  to enter a new join string", screen)) << screen;
  t.Keys({"s"});
  ASSERT_TRUE(t.WaitForText("paste join string", screen)) << screen;
  t.Paste(relay.Join());
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("pick a game", screen)) << screen;
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("● connected", screen)) << screen;
  // Saved once the relay accepted it.
  std::string saved;
  ASSERT_TRUE(t.WaitFor(
      [&](const std::string&) {
        saved = ReadAll(home.path() + "/corvale-lite/config.toml");
        return saved.find("the-right-one") != std::string::npos;
      },
      screen))
      << saved;
  EXPECT_EQ(saved.find("the-wrong-one"), std::string::npos) << saved;
}

// A relay that puts terminal escapes into every text it sends: the pane's
// title stays, and nothing of its texts is drawn as an attribute.
TEST_F(TruthE2E, HostileRelayTextsAreShownInert) {
  const std::string title = "\x1b]0;pwned\a\x1b]2;pwned\x1b\\";
  const std::string paint = "\x1b[3;5;9m";  // italic, blink, struck: none of them ours
  const std::string clip = "\x1b]52;c;cHduZWQ=\a";
  const std::string clear = "\x1b[2J\x1b[H";
  const std::string c1 =
      "\xc2\x9b"
      "5m\xc2\x9d"
      "0;pwned\xc2\x9c";
  const std::string all = title + paint + clip + clear + c1 + "\xff";

  ScriptedRelay listener;
  TempDir home;
  Tmux t(AgentCommand(home, Quote("cv1://s@" + listener.Addr())), 160, 40);
  ASSERT_TRUE(t.ok());
  const std::string paneTitle = t.Query("#{pane_title}");

  auto relay = listener.Accept(10000ms);
  ASSERT_TRUE(relay);
  auto hello = relay->Read();
  ASSERT_TRUE(hello.Hello);
  ASSERT_TRUE(relay->Send(HelloOk()));
  std::string screen;
  ASSERT_TRUE(t.WaitForText("pick a game", screen)) << screen;
  t.Keys({"Down", "Down", "Enter"});  // a preset of three ports
  std::vector<std::uint32_t> tids;
  while (tids.size() < 3) {
    auto m = relay->Read();
    if (!m.OpenTunnel) break;
    tids.push_back(m.OpenTunnel->Tid);
  }
  ASSERT_EQ(tids.size(), 3u);
  ASSERT_TRUE(relay->Send(TunnelOk(tids[0], "127.0.0.1:4000" + all, "slug" + all)));
  ASSERT_TRUE(relay->Send(TunnelDeny(tids[1], "no" + all)));
  ASSERT_TRUE(relay->Send(NewTcp(1, tids[0], "peer" + all)));
  ASSERT_TRUE(relay->TryBarrier());
  ASSERT_TRUE(t.WaitForText("peer", screen)) << screen;
  ASSERT_TRUE(t.WaitForText("slug", screen)) << screen;

  // Refused on the next connection, with the same kind of reason.
  relay->Close();
  relay = listener.Accept(15000ms);
  ASSERT_TRUE(relay);
  hello = relay->Read();
  ASSERT_TRUE(hello.Hello);
  ASSERT_TRUE(relay->Send(HelloDeny("go away" + all)));
  ASSERT_TRUE(t.WaitForText("denied: go away", screen)) << screen;

  EXPECT_EQ(t.Query("#{pane_title}"), paneTitle);
  // Italic, blink and struck-through text are never drawn by us: any of them
  // on the screen came from the relay.
  const std::set<int> relays = StyleParams(t.CaptureStyled());
  for (int attr : {3, 5, 9}) EXPECT_FALSE(relays.contains(attr)) << "SGR " << attr;
  // No clear left the screen empty.
  EXPECT_NE(screen.find("corvale-lite"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\xEF\xBF\xBD"), std::string::npos) << screen;
}

}  // namespace
}  // namespace corvale::e2e
