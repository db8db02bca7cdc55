// The copy key: the selected row's public address goes to the terminal's
// clipboard as one OSC 52 string, and the activity log says so.
#include <gtest/gtest.h>

#include <thread>

#include "../tui/fake_terminal.h"
#include "tui/program.h"
#include "ui_test_util.h"

namespace corvale::ui {
namespace {

using namespace testing;

// Builds an open TCP tunnel whose public port is port. Bound is set, and the "no public address"
// case below clears it.
client::Tunnel Open(std::uint32_t tid, std::uint16_t port) {
  client::Tunnel t;
  t.Tid = tid;
  t.Proto = "Tcp";
  t.PublicPort = port;
  t.LocalAddr = "127.0.0.1:25565";
  t.State = client::TunnelOpen;
  t.Bound = "0.0.0.0:" + std::to_string(port);
  return t;
}

TEST(CopyKey, SendsTheRowsAddressAndLogsIt) {
  client::Tunnel pending = Open(3, 0);
  pending.State = client::TunnelPending;
  pending.Bound.clear();
  struct Case {
    const char* name;
    std::string relayHost;
    std::vector<client::Tunnel> rows;
    int cursor;
    // The expected bytes are an OSC 52 write to selection c with a base64 payload, ended by BEL.
    // An IPv6 host is put in brackets before encoding.
    std::string bytes;  // empty: no command
    std::vector<std::string> logged;
  } cases[] = {
      {"second row",
       "1.2.3.4",
       {Open(1, 7777), Open(2, 40001)},
       1,
       "\x1b]52;c;MS4yLjMuNDo0MDAwMQ==\a",
       {"copied 1.2.3.4:40001 to the clipboard"}},
      {"IPv6 relay, bracketed for pasting",
       "::1",
       {Open(1, 40001)},
       0,
       "\x1b]52;c;Wzo6MV06NDAwMDE=\a",
       {"copied [::1]:40001 to the clipboard"}},
      {"no public address yet",
       "1.2.3.4",
       {pending},
       0,
       "",
       {"nothing to copy: tunnel 3 has no public address yet"}},
      {"cursor past the end", "1.2.3.4", {Open(1, 7777)}, 1, "", {}},
      {"empty list", "1.2.3.4", {}, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    App m = OnMain(rec);
    m.snapshot.RelayHost = c.relayHost;
    m.snapshot.Tunnels = c.rows;
    m.main.cursor = c.cursor;
    const Step st = Press(m, {"c"});
    // A pending row with no Bound logs why nothing was copied but returns no command. A cursor
    // past the end or an empty list does nothing and logs nothing.
    if (c.bytes.empty()) {
      EXPECT_FALSE(st.second);
    } else {
      ASSERT_TRUE(st.second);
      const tui::Msg msg = st.second();
      const auto* raw = msg.As<tui::RawWriteMsg>();
      ASSERT_NE(raw, nullptr);
      EXPECT_EQ(raw->bytes, c.bytes);
    }
    EXPECT_EQ(rec->logged, c.logged);
    // Copying never opens a dialog, whatever the outcome.
    EXPECT_EQ(st.first.modal, modalNone);
  }
}

// Through the program loop: the string reaches the terminal unchanged.
TEST(CopyKey, FrameCarriesTheExactSequence) {
  auto rec = std::make_shared<Recorder>();
  rec->snap.Status = client::StatusConnected;
  rec->snap.RelayHost = "relay.example.org";
  rec->snap.Tunnels = {Open(1, 40000)};
  App m = OnMain(rec);
  auto term = std::make_shared<tui::testing::FakeTerminal>(tui::TermSize{100, 30});
  tui::Program<App> p(m, {.altScreen = true, .terminal = term});
  // Run blocks, so it runs on its own thread. WaitFor waits until the fake terminal's output holds
  // the text, so the first wait shows a frame with the row was drawn.
  std::thread loop([&] { (void)p.Run(); });
  ASSERT_TRUE(term->WaitFor("relay.example.org:40000"));
  term->Type("c");
  const std::string osc = "\x1b]52;c;cmVsYXkuZXhhbXBsZS5vcmc6NDAwMDA=\a";
  EXPECT_TRUE(term->WaitFor(osc));
  // Quit ends the loop so that join returns.
  p.Quit();
  loop.join();
  const std::string out = term->output();
  // WaitFor has already found the sequence, so equal first and last positions mean it was written
  // exactly once.
  EXPECT_EQ(out.find(osc), out.rfind(osc)) << "written more than once";
  EXPECT_EQ(rec->logged,
            std::vector<std::string>{"copied relay.example.org:40000 to the clipboard"});
}

}  // namespace
}  // namespace corvale::ui
