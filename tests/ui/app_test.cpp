// The application model: start, dispatch, tick, theme cycling, composition
// and the centring helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "ui_test_util.h"

namespace corvale::ui {
namespace {

using namespace testing;

// Later tests that start from New() rely on these defaults. Examples are the 100x30 window behind
// the overlay comparison and the header width check, theme index 0 in the dispatch tests, and a
// cancel hook that is not set.
TEST(AppModel, NewHasTheInitialValues) {
  const App m = New();
  EXPECT_EQ(m.width, 100);
  EXPECT_EQ(m.height, 30);
  EXPECT_EQ(m.themeIdx, 0);
  EXPECT_EQ(m.theme, theme::Catppuccin);
  EXPECT_EQ(m.screen, screenSplash);
  EXPECT_EQ(m.modal, modalNone);
  EXPECT_EQ(m.add.field, addProto);
  EXPECT_TRUE(m.add.protoTcp);
  EXPECT_EQ(m.add.localHost, "127.0.0.1");
  EXPECT_EQ(m.add.preset, 0);
  EXPECT_TRUE(m.add.publicPort.empty() && m.add.localPort.empty() && m.add.err.empty());
  EXPECT_EQ(m.client, nullptr);
  EXPECT_FALSE(m.cancel);
  EXPECT_TRUE(m.snapshot.RelayAddr.empty() && m.snapshot.Tunnels.empty());
}

TEST(AppModel, CycleThemeWrapsBothWays) {
  struct Case {
    int from, delta, want;
  } cases[] = {{0, +1, 1}, {2, +1, 3}, {3, +1, 0}, {0, -1, 3}, {1, -1, 0}};
  for (const Case& c : cases) {
    App m = New();
    m.themeIdx = c.from;
    m.theme = theme::List[c.from];
    // cycleTheme hands back the changed model, and only the returned App is checked. Both the
    // index and the theme value must move together.
    const App got = m.cycleTheme(c.delta);
    EXPECT_EQ(got.themeIdx, c.want) << c.from << " " << c.delta;
    EXPECT_EQ(got.theme, theme::List[c.want]);
  }
}

// The name match is exact: "Monochrome" with a capital, "gruvbox " with a trailing space, the
// empty string and unknown names all fall back to index 0. The space inside "tokyo night" is part
// of that name.
TEST(AppModel, StartingThemeIsLookedUpExactly) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"monochrome", 3}, {"Monochrome", 0}, {"tokyo night", 1},
               {"gruvbox ", 0},   {"", 0},           {"nonsense", 0}};
  for (const Case& c : cases) {
    // The third field is the theme name. The first two stay empty, so no client is made and only
    // the theme lookup is exercised.
    const App m = FromOptions(RunOptions{"", "", c.name});
    EXPECT_EQ(m.themeIdx, c.want) << c.name;
    EXPECT_EQ(m.theme, theme::List[c.want]);
  }
}

TEST(AppModel, SecretWithoutRelayStartsOnTheSplash) {
  // A secret with no relay address is not enough to build a client, so the model stays on the
  // splash with no dialog.
  const App m = FromOptions(RunOptions{"", "s3cret", ""});
  EXPECT_EQ(m.screen, screenSplash);
  EXPECT_EQ(m.modal, modalNone);
  EXPECT_EQ(m.client, nullptr);
}

// A real client, pointed at a loopback port nobody listens on, is created and
// shown at once; quitting cancels its token.
TEST(AppModel, KnownRelayOpensTheMainScreenWithThePicker) {
  // Nothing listens on port 1 of the loopback address, so the client can be created without
  // reaching any relay. "gruvbox" selects theme index 2.
  App m = FromOptions(RunOptions{"127.0.0.1:1", "s", "gruvbox"});
  ASSERT_NE(m.client, nullptr);
  EXPECT_EQ(m.screen, screenMain);
  EXPECT_EQ(m.modal, modalPresets);
  EXPECT_EQ(m.add.preset, 0);
  EXPECT_EQ(m.themeIdx, 2);
  EXPECT_EQ(m.snapshot.RelayAddr, "127.0.0.1:1");
  // RelayHost is the relay address with its port removed, and it is filled in before any tick.
  EXPECT_EQ(m.snapshot.RelayHost, "127.0.0.1");
  ASSERT_TRUE(m.cancel);
  bool cancelled = false;
  // The wrapper records the call and still runs the original stop, so the real client's token is
  // cancelled before the test ends.
  m.cancel = [&cancelled, stop = m.cancel] {
    cancelled = true;
    stop();
  };

  // Update returns the new model as first and the command as second; IsQuit checks that the
  // command quits.
  const Step st = m.Update(tui::Msg(tui::KeyMsg::Of(tui::KeyType::CtrlC)));
  EXPECT_TRUE(IsQuit(st.second));
  EXPECT_TRUE(cancelled);
}

TEST(AppModel, StartWithReplacesPickerCursor) {
  auto rec = std::make_shared<Recorder>();
  rec->snap.RelayAddr = "relay:1";
  App m = New();
  m.add.preset = 4;
  m.screen = screenSetup;
  // startWithClient moves from setup to the main screen with the picker open. It resets the picker
  // cursor from 4 to 0 and copies the client's snapshot at once rather than on the next tick.
  const App got = m.startWithClient(rec);
  EXPECT_EQ(got.screen, screenMain);
  EXPECT_EQ(got.modal, modalPresets);
  EXPECT_EQ(got.add.preset, 0);
  EXPECT_EQ(got.snapshot.RelayAddr, "relay:1");
}

TEST(AppDispatch, CtrlCQuitsFirstAndCancelsTheClient) {
  // Whatever is open, ctrl+c quits without the open handler seeing it; an
  // alt-modified ctrl+c is still ctrl+c by type.
  for (modal md : {modalNone, modalPresets, modalCustom, modalConfirm}) {
    // Setting alt on the key must not stop it being taken as ctrl+c, because the match is on the
    // key type.
    for (bool alt : {false, true}) {
      auto rec = std::make_shared<Recorder>();
      App m = OnMain(rec);
      m.modal = md;
      m.add.field = addLocalHost;
      int cancels = 0;
      // Counting the calls proves the hook runs exactly once per ctrl+c, whatever dialog is open.
      m.cancel = [&] { ++cancels; };
      tui::KeyMsg k = tui::KeyMsg::Of(tui::KeyType::CtrlC);
      k.alt = alt;
      const Step st = m.Update(tui::Msg(k));
      EXPECT_TRUE(IsQuit(st.second)) << md;
      EXPECT_EQ(cancels, 1) << md;
      // The dialog and the form text are unchanged and nothing was sent to the client, so the open
      // handler never saw the key.
      EXPECT_EQ(st.first.modal, md);
      EXPECT_EQ(st.first.add.localHost, "127.0.0.1");
      EXPECT_TRUE(rec->sent.empty());
    }
  }
}

TEST(AppDispatch, CtrlCWithoutClientQuits) {
  for (screen sc : {screenSplash, screenSetup}) {
    // New() leaves the cancel hook unset, so quitting must also work when there is nothing to
    // cancel.
    App m = New();
    m.screen = sc;
    const Step st = m.Update(tui::Msg(tui::KeyMsg::Of(tui::KeyType::CtrlC)));
    EXPECT_TRUE(IsQuit(st.second));
  }
}

TEST(AppDispatch, DialogGetsKeysBeforeTheScreen) {
  auto rec = std::make_shared<Recorder>();
  App m = OnMain(rec);
  m.modal = modalPresets;
  // "q" and "t" belong to the main screen; the picker ignores them.
  const Step st = Press(m, {"q", "t"});
  // Had "q" reached the main screen it would quit, and "t" would change themeIdx. Both stay as
  // they were.
  EXPECT_FALSE(IsQuit(st.second));
  EXPECT_EQ(st.first.themeIdx, 0);
  EXPECT_EQ(st.first.modal, modalPresets);
}

TEST(AppDispatch, WindowSizeMouseAndUnknownMessages) {
  App m = New();
  // A resize only stores the new size and returns no command.
  Step st = m.Update(tui::Msg(tui::WindowSizeMsg{80, 24}));
  EXPECT_EQ(st.first.width, 80);
  EXPECT_EQ(st.first.height, 24);
  EXPECT_FALSE(st.second);

  m = st.first;
  // A left click, a wheel step and a message of an unrelated type (an int) must each leave the
  // frame, the screen and the command empty exactly as before.
  for (tui::Msg msg : {tui::Msg(tui::MouseMsg{3, 4, tui::MouseButton::Left}),
                       tui::Msg(tui::MouseMsg{0, 0, tui::MouseButton::WheelUp}), tui::Msg(42)}) {
    st = m.Update(msg);
    EXPECT_FALSE(st.second);
    EXPECT_EQ(st.first.View(), m.View());
    EXPECT_EQ(st.first.screen, m.screen);
  }
}

TEST(AppTick, RefreshesTheSnapshotOnEveryScreenAndSchedulesTheNext) {
  auto rec = std::make_shared<Recorder>();
  App m = OnMain(rec);
  rec->snap.RelayAddr = "fresh:1";
  rec->snap.Logs = {"12:00:00 hello"};
  for (screen sc : {screenSplash, screenSetup, screenMain}) {
    for (modal md : {modalNone, modalConfirm}) {
      m.screen = sc;
      m.modal = md;
      // The snapshot is cleared first, so the expected values can only have come from the client
      // on this tick.
      m.snapshot = {};
      const Step st = m.Update(tui::Msg(tickMsg{}));
      EXPECT_EQ(st.first.snapshot.RelayAddr, "fresh:1");
      EXPECT_EQ(st.first.snapshot.Logs.size(), 1u);
      ASSERT_TRUE(st.second);
      // Every tick returns a request for the next one; without it the refresh would stop after a
      // single tick.
      EXPECT_TRUE(st.second().Is<tui::TickRequestMsg>());
    }
  }
}

TEST(AppTick, WithoutClientOnlySchedulesTheNext) {
  const App m = New();
  // With no client the snapshot stays empty, but the next tick is still requested.
  const Step st = m.Update(tui::Msg(tickMsg{}));
  ASSERT_TRUE(st.second);
  EXPECT_TRUE(st.second().Is<tui::TickRequestMsg>());
  EXPECT_TRUE(st.first.snapshot.RelayAddr.empty());
}

TEST(AppTick, InitEntersAltScreenAndStartsA200msTick) {
  // The time is taken before Init, so a deadline at least 200 ms after it shows the interval is
  // not shorter.
  const auto before = std::chrono::steady_clock::now();
  const tui::Msg msg = New().Init()();
  const auto* batch = msg.As<tui::BatchMsg>();
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->cmds.size(), 2u);
  bool alt = false, tick = false;
  for (const tui::Cmd& c : batch->cmds) {
    const tui::Msg inner = c();
    if (inner.Is<tui::EnterAltScreenMsg>()) alt = true;
    if (const auto* req = inner.As<tui::TickRequestMsg>()) {
      tick = true;
      EXPECT_GE(req->deadline - before, std::chrono::milliseconds(200));
      // The request's fn turns the firing time into a tickMsg, which Update then handles as a
      // refresh.
      EXPECT_TRUE(req->fn(std::chrono::system_clock::now()).Is<tickMsg>());
    }
  }
  EXPECT_TRUE(alt);
  EXPECT_TRUE(tick);
}

TEST(AppView, EmptyWindowDrawsNothing) {
  App m = New();
  // A zero width or a zero height is enough on its own to give an empty frame.
  for (auto [w, h] : {std::pair{0, 30}, std::pair{100, 0}}) {
    m.width = w;
    m.height = h;
    EXPECT_EQ(m.View(), "");
  }
}

TEST(AppView, DialogIsDrawnAloneInsteadOfTheScreen) {
  auto rec = std::make_shared<Recorder>();
  App m = OnMain(rec);
  m.modal = modalConfirm;
  m.confirm.tid = 7;
  const std::string frame = Plain(m.View());
  EXPECT_NE(frame.find("tunnel id 7 will be closed"), std::string::npos);
  // The main screen's title is missing, so the dialog replaces the screen instead of being drawn
  // over it.
  EXPECT_EQ(frame.find("corvale-lite"), std::string::npos);
  // The frame must be exactly the confirm dialog centred in the 100x30 window.
  EXPECT_EQ(frame, Plain(placeOverlay(100, 30, m.viewConfirm())));
}

TEST(AppView, BodyIsDrawnInTheForegroundColour) {
  // The colour profile is global. It is set back to None straight after View so other tests still
  // compare uncoloured frames.
  style::SetColorProfile(style::Profile::TrueColor);
  App m = New();
  m.themeIdx = 2;
  m.theme = theme::Gruvbox;
  const std::string frame = m.View();
  style::SetColorProfile(style::Profile::None);
  // #ebdbb2 as a 24-bit text colour, and no background painted over it.
  EXPECT_EQ(frame.rfind("\x1b[38;2;235;219;178m", 0), 0u);
  EXPECT_EQ(frame.find("\x1b[48;2;40;40;40m"), std::string::npos);
}

// Placement of a block of `w` x `h` blanks-free text.
std::string Block(int w, int h) {
  // Block builds h lines of w x's each, joined by line feeds, with no feed after the last line.
  std::string line(static_cast<std::size_t>(w), 'x');
  std::string out = line;
  for (int i = 1; i < h; ++i) out += "\n" + line;
  return out;
}

TEST(Overlay, PlacesTheDialogWithTheExactPadding) {
  struct Case {
    // feeds is (h - th) / 2 and blanks is (w - tw) / 2, both rounded down. For example, (24 - 17)
    // / 2 = 3 and (80 - 63) / 2 = 8.
    int w, h, tw, th, feeds, blanks;
  } cases[] = {
      {100, 30, 60, 12, 9, 20},  // the usual dialog
      {100, 30, 59, 12, 9, 20},  // 41 / 2 drops the remainder
      {100, 31, 60, 12, 9, 20},  // odd row goes below
      {80, 24, 63, 17, 3, 8},
  };
  for (const Case& c : cases) {
    const std::string top = Block(c.tw, c.th);
    const std::string want_line = std::string(static_cast<std::size_t>(c.blanks), ' ') +
                                  std::string(static_cast<std::size_t>(c.tw), 'x') + "\n";
    // The expected text is the feeds above, then each line with its blanks and its own line feed.
    // No feeds are added below the block.
    std::string want(static_cast<std::size_t>(c.feeds), '\n');
    for (int i = 0; i < c.th; ++i) want += want_line;
    EXPECT_EQ(placeOverlay(c.w, c.h, top), want) << c.tw << "x" << c.th;
  }
}

TEST(Overlay, TooWideOrTooHighIsReturnedUnchanged) {
  // A block exactly as wide (100) or as high (30) as the window counts as too big, just like a
  // wider one.
  for (auto [tw, th] : {std::pair{100, 5}, std::pair{120, 5}, std::pair{50, 30}}) {
    const std::string top = Block(tw, th);
    EXPECT_EQ(placeOverlay(100, 30, top), top);
  }
}

TEST(Overlay, EscapeSequencesDoNotMoveALine) {
  const std::string line = "\x1b[1;38;2;1;2;3m" + std::string(40, 'x') + "\x1b[0m";
  const std::string got = placeOverlay(100, 3, line);
  // Width is measured without escape sequences: 40 visible columns in a 100-column window give 30
  // blanks. One line in 3 rows gives one feed above.
  EXPECT_EQ(got, "\n" + std::string(30, ' ') + line + "\n");
}

TEST(CenterOnBlank, NeverGivesUp) {
  // Too wide: no blanks on the left, but still centred vertically.
  EXPECT_EQ(centerOnBlank(100, 30, Block(120, 10)), std::string(10, '\n') + Block(120, 10) + "\n");
  // Too high: no feeds above, every line still followed by a line feed.
  std::string want;
  for (int i = 0; i < 8; ++i) want += std::string(45, ' ') + std::string(10, 'x') + "\n";
  // Eight lines in five rows give no feeds, while each line still gets (100 - 10) / 2 = 45 blanks.
  EXPECT_EQ(centerOnBlank(100, 5, Block(10, 8)), want);
  // A 2x2 block in a 10x4 window gives (4 - 2) / 2 = 1 feed and (10 - 2) / 2 = 4 blanks.
  EXPECT_EQ(centerOnBlank(10, 4, "ab\ncd"), "\n    ab\n    cd\n");
}

}  // namespace
}  // namespace corvale::ui
