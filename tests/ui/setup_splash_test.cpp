// The splash screen with its theme picker, and the setup screen that takes
// the join string.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cfg/config.h"
#include "ui_test_util.h"

namespace corvale::ui {
namespace {

using namespace testing;

// ---- splash ----

TEST(Splash, Keys) {
  // Each case presses one key on a splash showing theme `from`, then checks the theme index, the
  // screen and whether a quit came back. Cycling wraps at both ends (3 then right gives 0, 0 then
  // left gives 3). Only the exact lowercase names act: capitals, shift+tab, a paste of q and alt+q
  // change nothing.
  struct Case {
    int from;
    const char* key;
    int theme;
    screen to;
    bool quits;
  } cases[] = {
      {0, "right", 1, screenSplash, false}, {0, "l", 1, screenSplash, false},
      {0, "tab", 1, screenSplash, false},   {3, "right", 0, screenSplash, false},
      {0, "left", 3, screenSplash, false},  {2, "h", 1, screenSplash, false},
      {1, "enter", 1, screenSetup, false},  {1, " ", 1, screenSetup, false},
      {1, "q", 1, screenSplash, true},      {1, "esc", 1, screenSplash, true},
      {1, "Q", 1, screenSplash, false},     {1, "H", 1, screenSplash, false},
      {1, "L", 1, screenSplash, false},     {1, "shift+tab", 1, screenSplash, false},
      {1, "[q]", 1, screenSplash, false},   {1, "alt+q", 1, screenSplash, false},
      {1, "x", 1, screenSplash, false},
  };
  for (const Case& c : cases) {
    App m = New();
    // The index and the theme value are set together because both are compared afterwards and must
    // agree.
    m.themeIdx = c.from;
    m.theme = theme::List[c.from];
    const Step st = Press(m, {c.key});
    EXPECT_EQ(st.first.themeIdx, c.theme) << c.from << " " << c.key;
    EXPECT_EQ(st.first.theme, theme::List[c.theme]);
    EXPECT_EQ(st.first.screen, c.to) << c.key;
    EXPECT_EQ(IsQuit(st.second), c.quits) << c.key;
    // A key that doesn't quit must return no command at all, not merely one that isn't a quit.
    if (!c.quits) {
      EXPECT_FALSE(st.second) << c.key;
    }
  }
}

TEST(Splash, BannerShape) {
  const std::string b(banner());
  // The banner is split on line feeds, and the text after the last feed is added back. Nine rows
  // means a leading empty row, six art rows, the subtitle and a trailing empty row.
  std::vector<std::string> rows;
  std::stringstream ss(b);
  for (std::string line; std::getline(ss, line);) rows.push_back(line);
  rows.push_back("");  // getline drops the empty text after the last feed
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], "");
  // Each art row starts with a space and doesn't end with one. Rows 1 to 5 carry full blocks and
  // row 6 only the shadow stroke. Width is measured in display columns, not bytes, because the
  // glyphs are multibyte.
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(rows[i][0], ' ') << i;
    EXPECT_NE(rows[i].back(), ' ') << i;
    // Full blocks with box-drawing shadows; the last row is all shadow.
    EXPECT_NE(rows[i].find(i < 6 ? "█" : "╚═"), std::string::npos) << i;
    EXPECT_GE(style::StringWidth(rows[i]), 50) << i;
  }
  EXPECT_EQ(rows[7], "            ─── lite ───");
  EXPECT_EQ(rows[8], "");
}

TEST(Splash, ThemePicker) {
  // cycleTheme(+1) moves the ▸ marker to the second of the four themes, and each name is followed
  // by its six-dot swatch.
  App m = New().cycleTheme(+1);
  EXPECT_EQ(Plain(m.renderThemePicker()), R"(╭──────────────────────────────────────╮
│                                      │
│    theme                             │
│                                      │
│      catppuccin mocha  ● ● ● ● ● ●   │
│    ▸ tokyo night   ● ● ● ● ● ●       │
│      gruvbox  ● ● ● ● ● ●            │
│      monochrome  ● ● ● ● ● ●         │
│                                      │
╰──────────────────────────────────────╯)");
}

TEST(Splash, SwatchShowsEachThemesOwnColours) {
  // The profile is put back before any expectation runs, so a failure can't leave later tests
  // drawing in colour.
  style::SetColorProfile(style::Profile::TrueColor);
  const std::string got = renderSwatch(theme::Gruvbox);
  style::SetColorProfile(style::Profile::None);
  std::string want;
  // The expected text is built through SgrParams from the six colours, so each dot must get its
  // own colour and a reset, with single plain spaces between dots.
  for (std::string_view c : {"#fe8019", "#d79921", "#b8bb26", "#fabd2f", "#fb4934", "#83a598"}) {
    if (!want.empty()) want += ' ';
    want +=
        "\x1b[" + style::SgrParams(style::Color(c), style::Profile::TrueColor, false) + "m●\x1b[0m";
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Plain(got), "● ● ● ● ● ●");
}

TEST(Splash, WholeScreen) {
  // The whole splash at the size New() gives, with trailing blanks cut by Plain.
  EXPECT_EQ(Plain(New().viewSplash()), R"(



                      ██████╗ ██████╗ ██████╗ ██╗   ██╗ █████╗ ██╗     ███████╗
                     ██╔════╝██╔═══██╗██╔══██╗██║   ██║██╔══██╗██║     ██╔════╝
                     ██║     ██║   ██║██████╔╝██║   ██║███████║██║     █████╗
                     ██║     ██║   ██║██╔══██╗╚██╗ ██╔╝██╔══██║██║     ██╔══╝
                     ╚██████╗╚██████╔╝██║  ██║ ╚████╔╝ ██║  ██║███████╗███████╗
                      ╚═════╝ ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚══════╝╚══════╝
                                ─── lite ───


                            self-hosted tunnel — no website, no account


                             ╭───────────────────────────────────────╮
                             │                                       │
                             │    theme                              │
                             │                                       │
                             │    ▸ catppuccin mocha   ● ● ● ● ● ●   │
                             │      tokyo night  ● ● ● ● ● ●         │
                             │      gruvbox  ● ● ● ● ● ●             │
                             │      monochrome  ● ● ● ● ● ●          │
                             │                                       │
                             ╰───────────────────────────────────────╯

                         ← →  cycle theme       enter  begin       q  quit
)");
}

TEST(Splash, SmallWindowPutsTheStackTopLeft) {
  App m = New();
  // A 40 by 10 window is narrower than the banner's 50 or more columns and too short for the
  // vertical spacing.
  m.width = 40;
  m.height = 10;
  const std::string frame = Plain(m.viewSplash());
  // Too short for the spacing: the banner's empty line, then the art at the
  // left edge.
  EXPECT_TRUE(frame.starts_with("\n  █")) << frame;
}

// ---- setup ----

App OnSetup() {
  App m = New();
  // Setting the screen directly skips the splash and leaves the setup fields as New() made them.
  m.screen = screenSetup;
  return m;
}

TEST(SetupKeys, EditingTheJoinString) {
  // Keys are fed one at a time from an empty join string. Bracketed names are pastes, kept as
  // given, line feed included. Backspace removes a whole character, even a multibyte one, and
  // ctrl+u clears the text. Alt+c types c, while navigation, function and control keys are
  // ignored.
  struct Case {
    std::vector<const char*> keys;
    const char* join;
  } cases[] = {
      {{"c", "v", "1", ":", "/", "/"}, "cv1://"},
      {{"[cv1://a@h:1\n]"}, "cv1://a@h:1\n"},
      {{"[cv1://a]", "[@h:1]"}, "cv1://a@h:1"},
      {{"[cv1://a@h:1]", "backspace"}, "cv1://a@h:"},
      {{"a", " ", "b", "alt+c"}, "a bc"},
      {{"a", "ctrl+u", "b"}, "b"},
      {{"backspace"}, ""},
      {{"a", "tab", "up", "f1", "ctrl+a", "delete"}, "a"},
      {{"[é]", "backspace", "x"}, "x"},
  };
  for (const Case& c : cases) {
    App m = OnSetup();
    for (const char* k : c.keys) m = Press(m, {k}).first;
    EXPECT_EQ(m.setup.join, c.join);
    EXPECT_EQ(m.screen, screenSetup);
  }
}

TEST(SetupKeys, EscKeepsTextAndMessage) {
  // Enter on an invalid string sets the error. Esc goes to the splash, and enter there brings
  // setup back with the text and the error intact.
  App m = Press(OnSetup(), {"x", "enter"}).first;
  EXPECT_EQ(m.setup.err, "expected cv1:// scheme");
  m = Press(m, {"esc"}).first;
  EXPECT_EQ(m.screen, screenSplash);
  m = Press(m, {"enter"}).first;
  EXPECT_EQ(m.screen, screenSetup);
  EXPECT_EQ(m.setup.join, "x");
  EXPECT_EQ(m.setup.err, "expected cv1:// scheme");
  // Clearing and typing leave the message until the next enter.
  m = Press(m, {"ctrl+u", "y"}).first;
  EXPECT_EQ(m.setup.err, "expected cv1:// scheme");
  // Enter on the cleared text checks again and replaces the message with the empty-input one.
  m = Press(m, {"ctrl+u", "enter"}).first;
  EXPECT_EQ(m.setup.err, "paste the join string from the relay");
}

TEST(SetupKeys, RefusedJoinStrings) {
  // A refused string stays as typed, the screen stays on setup and no client is made. Whitespace
  // alone counts as empty, and the scheme is checked before the part after it.
  struct Case {
    const char* join;
    const char* err;
  } cases[] = {
      {"", "paste the join string from the relay"},
      {" \t\n", "paste the join string from the relay"},
      {"http://s@h:1", "expected cv1:// scheme"},
      {"cv1://s@", "missing host:port"},
      {"cv1://", "missing host:port"},
  };
  for (const Case& c : cases) {
    App m = OnSetup();
    m.setup.join = c.join;
    const App got = Press(m, {"enter"}).first;
    EXPECT_EQ(got.setup.err, c.err) << c.join;
    EXPECT_EQ(got.screen, screenSetup);
    EXPECT_EQ(got.setup.join, c.join);
    EXPECT_EQ(got.client, nullptr);
  }
  // A parser error is shown as the parser words it.
  App m = OnSetup();
  m.setup.join = "1.2.3.4:7777";
  const App got = Press(m, {"enter"}).first;
  // rfind from position 0 can only match at the start, so this tests the prefix and leaves the
  // parser's wording free.
  EXPECT_EQ(got.setup.err.rfind("not a valid join string: ", 0), 0u) << got.setup.err;
}

using SetupConnect = testing::ConfigHomeTest;

// The relay is a loopback port nobody listens on: the client is real but
// never connects, and leaving the test cancels it.
TEST_F(SetupConnect, SavesWithTheThemeAndStartsTheClient) {
  // Right twice picks the third theme, and the pasted text has leading spaces and a trailing line
  // feed. The saved relay and secret show that the text is trimmed before parsing.
  App m = Press(New(), {"right", "right", "enter", "[  cv1://s3cret@127.0.0.1:1\n]"}).first;
  m = Press(m, {"enter"}).first;
  EXPECT_EQ(m.screen, screenMain);
  EXPECT_EQ(m.modal, modalPresets);
  EXPECT_EQ(m.add.preset, 0);
  ASSERT_NE(m.client, nullptr);
  EXPECT_EQ(m.snapshot.RelayAddr, "127.0.0.1:1");

  // The file holds exactly three lines, in relay, secret, theme order, and the theme is the one
  // chosen on the splash.
  EXPECT_EQ(configText(), "relay = \"127.0.0.1:1\"\nsecret = \"s3cret\"\ntheme = \"gruvbox\"\n");

  ASSERT_TRUE(m.cancel);
  m.cancel();
}

// A refused secret leads to the setup screen; the new join string replaces
// the client but is saved only once the relay accepts it.
TEST_F(SetupConnect, NewJoinStringAfterADenial) {
  auto rec = std::make_shared<testing::Recorder>();
  App m = testing::OnMain(rec);
  bool cancelled = false;
  // The hook records whether the old client is stopped when a new join string replaces it.
  m.cancel = [&cancelled] { cancelled = true; };
  // While the status isn't denied, s does nothing. Once it is denied, s opens setup and esc
  // returns to main.
  EXPECT_EQ(Press(m, {"s"}).first.screen, screenMain);  // only when denied
  m.snapshot.Status = client::StatusDenied;
  m = Press(m, {"s"}).first;
  ASSERT_EQ(m.screen, screenSetup);
  EXPECT_EQ(Press(m, {"esc"}).first.screen, screenMain);

  // The new string stops the old client, starts another and stays on main. Nothing is written
  // because no relay has accepted yet.
  m = Press(m, {"[cv1://n3w@127.0.0.1:1]", "enter"}).first;
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(m.screen, screenMain);
  ASSERT_NE(m.client, rec);
  EXPECT_EQ(m.snapshot.RelayAddr, "127.0.0.1:1");
  const auto file = dir_ / "corvale-lite" / "config.toml";
  EXPECT_FALSE(std::filesystem::exists(file));

  // Accepted: the next tick saves it.
  auto accepted = std::make_shared<testing::Recorder>();
  accepted->snap.Status = client::StatusConnected;
  // A copy whose recorder reports connected stands for the relay's acceptance. One tick writes the
  // new secret with the default theme and clears saveOnConnect.
  App running = m;
  running.client = accepted;
  running = running.Update(tui::Msg(tickMsg{})).first;
  EXPECT_EQ(configText(),
            "relay = \"127.0.0.1:1\"\nsecret = \"n3w\"\ntheme = \"catppuccin mocha\"\n");
  EXPECT_FALSE(running.saveOnConnect);
  m.cancel();
}

TEST_F(SetupConnect, UnsavableConfigDoesNotStopTheConnection) {
  // A file where the configuration folder should be.
  std::ofstream(dir_ / "blocker") << "x";
  // With the config home pointing at a regular file the save fails, yet the connection still
  // starts and setup shows no error.
  SetConfigHome(dir_ / "blocker");
  App m = OnSetup();
  m.setup.join = "cv1://s@127.0.0.1:1";
  m = Press(m, {"enter"}).first;
  EXPECT_EQ(m.screen, screenMain);
  EXPECT_NE(m.client, nullptr);
  EXPECT_EQ(m.setup.err, "");
}

// The frame shows the typed text followed by the ▍ cursor, an underline and an example string.
TEST(SetupView, Panel) {
  App m = OnSetup();
  m.setup.join = "cv1://abc";
  EXPECT_EQ(Plain(m.viewSetup()), R"(






              ╭──────────────────────────────────────────────────────────────────────╮
              │                                                                      │
              │   paste join string                                                  │
              │   paste the join string the relay printed at startup                 │
              │                                                                      │
              │   cv1://abc▍                                                         │
              │   ────────────────────────────────────────────────────────────────   │
              │                                                                      │
              │   e.g.  cv1://wxyz-9876@1.2.3.4:7777                                 │
              │                                                                      │
              │                                                                      │
              │                                                                      │
              ╰──────────────────────────────────────────────────────────────────────╯

                            enter  connect    ctrl+u  clear    esc  back
)");
}

TEST(SetupView, MasksTheSecretOnceTheAtSignArrives) {
  struct Case {
    const char* join;
    const char* shown;
  } cases[] = {
      {"cv1://ab", "cv1://ab▍"},
      {"cv1://ab@", "cv1://••@▍"},
      {"cv1://s3cr3t@127.0.0.1:7777", "cv1://••••••@127.0.0.1:7777▍"},
      {"x@y", "x@y▍"},
  };
  for (const Case& c : cases) {
    App m = OnSetup();
    m.setup.join = c.join;
    // The border, the indent and the trailing space tie the match to the input line.
    EXPECT_NE(Plain(m.viewSetup()).find(std::string("│   ") + c.shown + " "), std::string::npos)
        << c.join;
  }
}

TEST(SetupView, ErrorLineIsMasked) {
  // A join string inside the error is masked the same way, so the three-letter secret shows as
  // three dots and appears nowhere in the frame.
  App m = OnSetup();
  m.setup.err = "not a valid join string: parse \"cv1://top@h:x\": invalid port";
  const std::string frame = Plain(m.viewSetup());
  EXPECT_NE(frame.find("│   not a valid join string: parse \"cv1://•••@h:x\": invalid port"),
            std::string::npos)
      << frame;
  EXPECT_EQ(frame.find("top"), std::string::npos);
}

}  // namespace
}  // namespace corvale::ui
