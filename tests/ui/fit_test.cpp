// Every screen and dialog in the window sizes users have: nothing wider than
// the window, nothing that explains the state pushed out of view.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "style/width.h"
#include "ui_test_util.h"

namespace corvale::ui {
namespace {

using namespace testing;

struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{80, 24}, {100, 30}, {200, 60}};

std::vector<std::string> Rows(const App& m) {
  return testing::Lines(Plain(m.View()));
}

// The frame fits the window and shows every one of `wanted`.
void ExpectFits(const App& m, const std::vector<std::string>& wanted, const std::string& what) {
  const std::vector<std::string> rows = Rows(m);
  EXPECT_LE(static_cast<int>(rows.size()), m.height) << what;
  std::string all;
  for (const std::string& r : rows) {
    EXPECT_LE(style::StringWidth(r), m.width) << what << ": " << r;
    all += r + "\n";
  }
  for (const std::string& w : wanted)
    EXPECT_NE(all.find(w), std::string::npos) << what << ": " << w << "\n" << all;
}

App Main(const std::shared_ptr<Recorder>& rec, Size sz, int tunnels, client::ConnStatus st) {
  App m = OnMain(rec);
  m.width = sz.width;
  m.height = sz.height;
  m.snapshot.Status = st;
  m.snapshot.StatusMsg = st == client::StatusConnected ? "" : std::string(150, 'r');
  m.snapshot.RelayAddr = "relay.example.org:7777";
  m.snapshot.RelayHost = "relay.example.org";
  for (int i = 0; i < 40; ++i)
    m.snapshot.Logs.push_back("12:00:00 line " + std::to_string(i) + " " + std::string(i * 5, 'z'));
  for (int i = 0; i < tunnels; ++i) {
    const bool failed = i % 3 == 2;
    m.snapshot.Tunnels.push_back(client::Tunnel{
        static_cast<std::uint32_t>(i + 1), i % 2 ? "Udp" : "Tcp",
        static_cast<std::uint16_t>(40000 + i), "10.0.0.1:" + std::to_string(20000 + i),
        failed ? client::TunnelFailed : client::TunnelOpen, "b", "slug-" + std::to_string(i),
        failed ? "too many tunnels (limit 64)" : "", static_cast<std::uint32_t>(i)});
  }
  return m;
}

using Fit = RecorderTest;

TEST_F(Fit, MainScreenShowsNewestLogAndCursorRow) {
  for (Size sz : kSizes) {
    for (int n : {0, 3, 65}) {
      for (client::ConnStatus st : {client::StatusConnected, client::StatusDenied}) {
        App m = Main(rec, sz, n, st);
        const std::string what =
            std::to_string(sz.width) + "x" + std::to_string(sz.height) + " n=" + std::to_string(n);
        ASSERT_EQ(static_cast<int>(Rows(m).size()), sz.height) << what;
        std::vector<std::string> wanted = {"12:00:00 line 39", "q  quit"};
        if (st == client::StatusDenied) wanted.push_back("press  s  to enter a new join string");
        ExpectFits(m, wanted, what);
        if (n == 0) continue;
        // Walk the cursor down and back up: its row is always on screen.
        for (const char* key : {"j", "k"}) {
          if (n == 65 && key[0] == 'k') ExpectFits(m, {"more above"}, what + " marker above");
          for (int i = 0; i < n; ++i) {
            m = Press(m, {key}).first;
            const std::string row = "▸ " + std::string(m.main.cursor % 2 ? "Udp" : "Tcp");
            ExpectFits(m, {row, ":" + std::to_string(20000 + m.main.cursor)},
                       what + " cursor " + std::to_string(m.main.cursor));
          }
        }
        // Back on the first row of a long list: the rows below are marked.
        if (n == 65) ExpectFits(m, {"more below"}, what + " marker below");
      }
    }
  }
}

TEST_F(Fit, CustomFormKeepsItsErrorAndKeyHelp) {
  for (Size sz : kSizes) {
    App m = OnMain(rec);
    m.width = sz.width;
    m.height = sz.height;
    m = Press(m, {"a", "enter", "enter", "enter", "enter"}).first;
    ASSERT_EQ(m.modal, modalCustom);
    ExpectFits(m, {"local port required (1-65535)", "esc  cancel", "╭", "╰"},
               std::to_string(sz.width));
  }
}

TEST_F(Fit, OtherScreensAndDialogs) {
  for (Size sz : kSizes) {
    App m = Main(rec, sz, 3, client::StatusConnected);
    const std::string what = std::to_string(sz.width) + "x" + std::to_string(sz.height);
    ExpectFits(Press(m, {"g"}).first, {"pick a game", "esc  cancel"}, what + " presets");
    ExpectFits(Press(m, {"d"}).first,
               {"delete tunnel?", "Tcp relay.example.org:40000 →", "n / esc  cancel"},
               what + " confirm");

    App splash = New();
    splash.width = sz.width;
    splash.height = sz.height;
    ExpectFits(splash, {"monochrome", "q  quit", "─── lite ───"}, what + " splash");
    App setup = Press(splash, {"enter"}).first;
    // Refused by the parser, which quotes the whole text back: the message
    // wraps inside the panel and its end, which says what is wrong, shows.
    setup.setup.join = "cv1://" + std::string(120, 's') + "@h:1x";
    setup = Press(setup, {"enter"}).first;
    ASSERT_FALSE(setup.setup.err.empty());
    ExpectFits(setup, {"paste join string", "after host", "esc  back"}, what + " setup");
  }
}

}  // namespace
}  // namespace corvale::ui
