// The three dialogs: game preset picker, custom tunnel form, delete
// confirmation; their keys, the commands they send and their drawings.
#include <gtest/gtest.h>

#include <memory>
#include <variant>
#include <vector>

#include "ui_test_util.h"

namespace corvale::ui {
namespace {

using namespace testing;

// Reaches a dialog the way a user would. For the custom form and the preset picker it presses the
// real opening key ("a" or "g"), so whatever that path resets has run. Any other value is assigned
// to modal directly, which leaves the confirm dialog's tid for the caller to set.
App Open(const std::shared_ptr<Recorder>& rec, modal md) {
  App m = OnMain(rec);
  if (md == modalCustom) return Press(m, {"a"}).first;
  if (md == modalPresets) return Press(m, {"g"}).first;
  m.modal = md;
  return m;
}

// Expected fields of one add-tunnel command. Label defaults to empty and proxy to Off, so most
// cases only spell out protocol, public port and local address.
struct Add {
  const char* proto;
  std::uint16_t pub;
  const char* local;
  const char* label = "";
  client::ProxyHeader proxy = client::ProxyHeader::Off;
};

// The count is checked with ASSERT first, so the indexed loop never reads past the end of sent.
// Each entry must hold the CmdAddTunnel alternative of the variant, and every expectation streams
// the index so a failure names which command differed.
void ExpectAdds(const std::vector<client::Command>& sent, const std::vector<Add>& want) {
  ASSERT_EQ(sent.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* add = std::get_if<client::CmdAddTunnel>(&sent[i]);
    ASSERT_NE(add, nullptr) << i;
    EXPECT_EQ(add->Proto, want[i].proto) << i;
    EXPECT_EQ(add->PublicPort, want[i].pub) << i;
    EXPECT_EQ(add->LocalAddr, want[i].local) << i;
    EXPECT_EQ(add->Label, want[i].label) << i;
    EXPECT_EQ(add->Proxy, want[i].proxy) << i;
  }
}

// ---- dispatch ----

TEST(ModalDispatch, UnknownDialogChangesNothing) {
  auto rec = std::make_shared<Recorder>();
  App m = OnMain(rec);
  // The cast gives a modal value none of the tested dialogs use, so key handling and drawing must
  // fall through without acting.
  m.modal = static_cast<modal>(7);
  // These are keys that act in at least one dialog, and q is a main-screen binding. Here none may
  // change the modal, and the step's second member must stay false for each.
  for (const char* key : {"enter", "esc", "y", "q"}) {
    const Step st = Press(m, {key});
    EXPECT_EQ(st.first.modal, m.modal);
    EXPECT_FALSE(st.second);
  }
  // No key may have sent a command to the recorder.
  EXPECT_TRUE(rec->sent.empty());
  // Nothing to draw: only the padding of an empty block.
  EXPECT_EQ(style::StripAnsi(m.overlayModal()),
            std::string(14, '\n') + std::string(50, ' ') + "\n");
}

// ---- game preset picker ----

using Presets = RecorderTest;

TEST_F(Presets, EnterAddsEveryPortOfTheGameInOrder) {
  // Trace: four "j" presses and one "down" move the cursor from 0 to 5, the sixth row, 7 Days to
  // Die. Its ports are sent in the order given: TCP 26900 first, then UDP 26900, 26901 and 26902.
  // Every preset add asks for public port 0.
  const App m = Press(Open(rec, modalPresets), {"j", "j", "j", "j", "down", "enter"}).first;
  EXPECT_EQ(m.modal, modalNone);
  ExpectAdds(rec->sent, {{"Tcp", 0, "127.0.0.1:26900", "7 Days to Die"},
                         {"Udp", 0, "127.0.0.1:26900", "7 Days to Die"},
                         {"Udp", 0, "127.0.0.1:26901", "7 Days to Die"},
                         {"Udp", 0, "127.0.0.1:26902", "7 Days to Die"}});
}

// With no movement the cursor is still 0, so Enter adds the first game's single TCP tunnel and
// closes.
TEST_F(Presets, EnterRightAwayAddsTheFirstGame) {
  const App m = Press(Open(rec, modalPresets), {"enter"}).first;
  EXPECT_EQ(m.modal, modalNone);
  ExpectAdds(rec->sent, {{"Tcp", 0, "127.0.0.1:25565", "Minecraft (Java)"}});
}

// The list has nine games, so the last index is 8. The cursor clamps at 0 and 8 rather than
// wrapping, and j/k move it like down/up. Pasted "[j]", alt+j, capital J, digits, letters and tab
// leave both cursor and dialog unchanged.
TEST_F(Presets, CursorStaysWithinTheList) {
  struct Case {
    int from;
    const char* key;
    int want;
  } cases[] = {{0, "up", 0},  {0, "k", 0},     {8, "down", 8}, {8, "j", 8},
               {3, "k", 2},   {3, "j", 4},     {3, "x", 3},    {3, "5", 3},
               {3, "[j]", 3}, {3, "alt+j", 3}, {3, "J", 3},    {3, "tab", 3}};
  for (const Case& c : cases) {
    App m = Open(rec, modalPresets);
    m.add.preset = c.from;
    const App got = Press(m, {c.key}).first;
    EXPECT_EQ(got.add.preset, c.want) << c.from << " " << c.key;
    EXPECT_EQ(got.modal, modalPresets) << c.key;
  }
  EXPECT_TRUE(rec->sent.empty());
}

// Esc closes after the cursor reached 2 and sends nothing. Reopening with "g" starts again at 0.
TEST_F(Presets, EscClosesAndReopeningStartsAtTheTop) {
  App m = Press(Open(rec, modalPresets), {"j", "j", "esc"}).first;
  EXPECT_EQ(m.modal, modalNone);
  EXPECT_TRUE(rec->sent.empty());
  m = Press(m, {"g"}).first;
  EXPECT_EQ(m.add.preset, 0);
}

// The App comes from New() rather than OnMain, so no recorder is attached. Enter must still close
// the picker.
TEST_F(Presets, WithoutClientEnterOnlyCloses) {
  App m = New();
  m.screen = screenMain;
  m.modal = modalPresets;
  EXPECT_EQ(Press(m, {"enter"}).first.modal, modalNone);
}

// Cursor 1 puts the ▸ marker on the second row. Plain strips styling, so only layout and text are
// compared.
TEST_F(Presets, View) {
  App m = Open(rec, modalPresets);
  m.add.preset = 1;
  EXPECT_EQ(Plain(m.viewPresets()),
            R"(╭─────────────────────────────────────────────────────────────╮
│                                                             │
│    pick a game                                              │
│                                                             │
│      Minecraft (Java)        vanilla / modded — TCP 25565   │
│    ▸ Minecraft (Bedrock)     UDP 19132                      │
│      Valheim                 UDP 2456-2458                  │
│      Terraria                TCP 7777                       │
│      Factorio                UDP 34197                      │
│      7 Days to Die           UDP 26900-26902 + TCP 26900    │
│      Project Zomboid         UDP 16261 + 16262              │
│      ARK: Survival           UDP 7777 + 7778 + 27015        │
│      CS / Source             UDP 27015 + TCP 27015          │
│                                                             │
│   ↑/↓  pick    enter  add tunnels    esc  cancel            │
│                                                             │
╰─────────────────────────────────────────────────────────────╯)");
}

TEST_F(Presets, SelectedRowUsesTheSelectedStyle) {
  // The colour profile is switched on only around the drawing call and set back to None right
  // after, so the tests that follow compare uncoloured text.
  style::SetColorProfile(style::Profile::TrueColor);
  const std::string got = Open(rec, modalPresets).viewPresets();
  style::SetColorProfile(style::Profile::None);
  // Bold, the background colour as text, on the accent colour.
  const std::string selected = "\x1b[1;38;2;30;30;46;48;2;203;166;247mMinecraft (Java)      ";
  EXPECT_NE(got.find(selected), std::string::npos);
}

TEST_F(Presets, OverlayCentresThePicker) {
  const App m = Open(rec, modalPresets);
  const std::string frame = m.overlayModal();
  // 63 x 17 in 100 x 30: 6 feeds, 18 blanks.
  EXPECT_EQ(frame.substr(0, 6), std::string(6, '\n'));
  EXPECT_TRUE(Plain(frame).substr(6).starts_with(std::string(18, ' ') + "╭─"));
}

// ---- custom tunnel form ----

using CustomForm = RecorderTest;

// Focus order is protocol, public port, local host, local port, label, proxy, submit. Tab and down
// go forward and wrap from submit to protocol. Up and shift+tab go back and wrap from protocol to
// submit. Enter also advances, but the cases only use it on the fields before the local port.
TEST_F(CustomForm, FocusMovesAndWraps) {
  struct Case {
    addField from;
    const char* key;
    addField want;
  } cases[] = {
      {addProto, "tab", addPublicPort},      {addLocalPort, "down", addLabel},
      {addLabel, "tab", addProxy},           {addProxy, "down", addSubmit},
      {addSubmit, "up", addProxy},           {addSubmit, "tab", addProto},
      {addProto, "shift+tab", addSubmit},    {addLocalHost, "up", addPublicPort},
      {addProto, "enter", addPublicPort},    {addPublicPort, "enter", addLocalHost},
      {addLocalHost, "enter", addLocalPort},
  };
  for (const Case& c : cases) {
    App m = Open(rec, modalCustom);
    m.add.field = c.from;
    const App got = Press(m, {c.key}).first;
    EXPECT_EQ(got.add.field, c.want) << c.from << " " << c.key;
    EXPECT_EQ(got.modal, modalCustom);
  }
}

TEST_F(CustomForm, FourEntersWalkToThePortAndSubmit) {
  // Three Enters walk from protocol to local port. The fourth submits the still-empty port, which
  // fails, and focus stays on local port with the error set and nothing sent.
  const App m = Press(Open(rec, modalCustom), {"enter", "enter", "enter", "enter"}).first;
  EXPECT_EQ(m.modal, modalCustom);
  EXPECT_EQ(m.add.field, addLocalPort);
  EXPECT_EQ(m.add.err, "local port required (1-65535)");
  EXPECT_TRUE(rec->sent.empty());
}

TEST_F(CustomForm, ProtocolToggle) {
  App m = Open(rec, modalCustom);
  // Left, right and space each flip the protocol on the protocol row, so a second press of the
  // same key restores TCP.
  for (const char* key : {"left", "right", " "}) {
    const App got = Press(m, {key}).first;
    EXPECT_FALSE(got.add.protoTcp) << key;
    EXPECT_TRUE(Press(got, {key}).first.add.protoTcp) << key;
  }
  // Letters do nothing on the protocol row; the toggle keys nothing elsewhere.
  EXPECT_TRUE(Press(m, {"u", "[udp]"}).first.add.protoTcp);
  // On a text row the toggle keys do nothing: the protocol stays TCP and the space is not typed
  // into the port.
  m.add.field = addPublicPort;
  const App got = Press(m, {"left", " ", "right"}).first;
  EXPECT_TRUE(got.add.protoTcp);
  EXPECT_EQ(got.add.publicPort, "");
}

TEST_F(CustomForm, TypingAppendsToTheFocusedField) {
  App m = Open(rec, modalCustom);
  m.add.field = addLocalHost;
  // Letters that are bindings elsewhere are text here; a typed space is not,
  // a pasted one is.
  m = Press(m, {"backspace", "q", "j", "k", "g", "a", " ", "[ x y]", "alt+z"}).first;
  EXPECT_EQ(m.add.localHost, "127.0.0.qjkga x yz");
  EXPECT_EQ(m.modal, modalCustom);

  // Tab moves to local port. After "80", the third backspace hits an empty field and does nothing.
  // ctrl+a, f1 and home insert no text.
  m = Press(m, {"tab", "8", "0", "backspace", "backspace", "backspace", "ctrl+a", "f1", "home"})
          .first;
  EXPECT_EQ(m.add.localPort, "");

  // With focus on the submit button, typing and backspace edit no field.
  m.add.field = addSubmit;
  m = Press(m, {"9", "backspace"}).first;
  EXPECT_EQ(m.add.localPort, "");
  EXPECT_EQ(m.add.localHost, "127.0.0.qjkga x yz");
}

TEST_F(CustomForm, Submission) {
  struct Case {
    bool tcp;
    const char* pub;
    const char* host;
    const char* local;
    const char* err;  // nullptr: accepted
    Add want;
  } cases[] = {
      {true, "", "127.0.0.1", "25565", nullptr, {"Tcp", 0, "127.0.0.1:25565"}},
      {false, " 7777 ", "127.0.0.1", "8080", nullptr, {"Udp", 7777, "127.0.0.1:8080"}},
      {true, "0", "127.0.0.1", "00080", nullptr, {"Tcp", 0, "127.0.0.1:80"}},
      {true, "65535", "", "65535", nullptr, {"Tcp", 65535, "127.0.0.1:65535"}},
      {true, "", "   ", "1", nullptr, {"Tcp", 0, "127.0.0.1:1"}},
      {true, "", "[::1]", "8080", nullptr, {"Tcp", 0, "[::1]:8080"}},
      // A bare IPv6 host gets the brackets a port needs after it.
      {true, "", "::1", "8080", nullptr, {"Tcp", 0, "[::1]:8080"}},
      {true, "", " fe80::1 ", "22", nullptr, {"Tcp", 0, "[fe80::1]:22"}},
      {true, "", " my host ", "22", nullptr, {"Tcp", 0, "my host:22"}},
      {true, "70000", "127.0.0.1", "80", "public port must be 0-65535 (or blank for auto)", {}},
      {true, "-1", "127.0.0.1", "80", "public port must be 0-65535 (or blank for auto)", {}},
      {true, "+1", "127.0.0.1", "80", "public port must be 0-65535 (or blank for auto)", {}},
      {true, "77a", "127.0.0.1", "80", "public port must be 0-65535 (or blank for auto)", {}},
      {true,
       "99999999999999999999",
       "h",
       "80",
       "public port must be 0-65535 (or blank for auto)",
       {}},
      // Both wrong: the public port's message wins.
      {true, "x", "127.0.0.1", "", "public port must be 0-65535 (or blank for auto)", {}},
      {true, "", "127.0.0.1", "", "local port required (1-65535)", {}},
      {true, "", "127.0.0.1", "0", "local port required (1-65535)", {}},
      {true, "", "127.0.0.1", "65536", "local port required (1-65535)", {}},
      {true, "", "127.0.0.1", "abc", "local port required (1-65535)", {}},
      {true, "", "127.0.0.1", "8 0", "local port required (1-65535)", {}},
  };
  for (const Case& c : cases) {
    // Each case gets its own recorder, so sent holds only that case's commands.
    auto rec = std::make_shared<Recorder>();
    App m = Open(rec, modalCustom);
    m.add.protoTcp = c.tcp;
    m.add.publicPort = c.pub;
    m.add.localHost = c.host;
    m.add.localPort = c.local;
    m.add.field = addSubmit;
    const App got = Press(m, {"enter"}).first;
    // A rejected submission keeps the dialog open, the focus on submit and the typed local port
    // unchanged, and sends nothing.
    if (c.err) {
      EXPECT_EQ(got.add.err, c.err) << c.pub << "|" << c.local;
      EXPECT_EQ(got.modal, modalCustom);
      EXPECT_EQ(got.add.field, addSubmit);
      EXPECT_EQ(got.add.localPort, c.local);
      EXPECT_TRUE(rec->sent.empty());
    } else {
      EXPECT_EQ(got.modal, modalNone) << c.pub << "|" << c.local;
      ExpectAdds(rec->sent, {c.want});
    }
  }
}

// The rows after the Part's own: a label as typed (trimmed), and the PROXY
// header cycled with the arrows, which a UDP tunnel never gets.
TEST_F(CustomForm, LabelAndProxyRows) {
  using client::ProxyHeader;
  struct Case {
    bool tcp;
    std::vector<std::string_view> keys;  // from the local port, filled in
    Add want;
  } cases[] = {
      {true, {"tab", "[ my server ]"}, {"Tcp", 0, "127.0.0.1:80", "my server"}},
      {true, {"tab", "m", "y", " ", "s", "backspace", "x"}, {"Tcp", 0, "127.0.0.1:80", "my x"}},
      {true, {"tab", "tab", "right"}, {"Tcp", 0, "127.0.0.1:80", "", ProxyHeader::V1}},
      {true, {"tab", "tab", " ", " "}, {"Tcp", 0, "127.0.0.1:80", "", ProxyHeader::V2}},
      {true, {"tab", "tab", "left"}, {"Tcp", 0, "127.0.0.1:80", "", ProxyHeader::V2}},
      {true, {"tab", "tab", "right", "right", "right"}, {"Tcp", 0, "127.0.0.1:80"}},
      // Chosen while TCP, then switched to UDP: nothing is sent for UDP.
      {false, {"tab", "tab", "right"}, {"Udp", 0, "127.0.0.1:80"}},
  };
  // The keys start from a filled local port at focus. Tab reaches label, and a second tab reaches
  // proxy. Right cycles off, V1, V2 and back to off, left from off gives V2, and space steps like
  // right.
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    App m = Open(rec, modalCustom);
    m.add.localPort = "80";
    m.add.field = addLocalPort;
    for (std::string_view k : c.keys) m = Press(m, {k}).first;
    // The protocol is set after the keys, so a proxy choice made while TCP is still dropped when
    // the form is submitted as UDP.
    m.add.protoTcp = c.tcp;
    m = Press(m, {"enter"}).first;
    EXPECT_EQ(m.modal, modalNone);
    ExpectAdds(rec->sent, {c.want});
  }
}

TEST_F(CustomForm, ErrorStaysUntilTheNextSubmission) {
  App m = Open(rec, modalCustom);
  // Trace: tab to public port, type x, then three tabs to the label, where Enter submits and the
  // public port's error is raised.
  m = Press(m, {"tab", "x", "tab", "tab", "tab", "enter"}).first;
  EXPECT_EQ(m.add.err, "public port must be 0-65535 (or blank for auto)");
  // Three shift+tabs go back to the public port, and backspace removes the x. Two tabs reach local
  // port, where 5 is typed. Editing leaves the old error showing.
  m = Press(m, {"shift+tab", "shift+tab", "shift+tab", "backspace", "tab", "tab", "5"}).first;
  EXPECT_EQ(m.add.err, "public port must be 0-65535 (or blank for auto)");
  m = Press(m, {"enter"}).first;
  EXPECT_EQ(m.modal, modalNone);
  ExpectAdds(rec->sent, {{"Tcp", 0, "127.0.0.1:5"}});
  // Reopening starts afresh.
  m = Press(m, {"a"}).first;
  EXPECT_EQ(m.add.err, "");
  EXPECT_EQ(m.add.localPort, "");
}

TEST_F(CustomForm, EscClosesWithoutSending) {
  // Esc discards a filled form without sending an add.
  App m = Open(rec, modalCustom);
  m.add.localPort = "80";
  EXPECT_EQ(Press(m, {"esc"}).first.modal, modalNone);
  EXPECT_TRUE(rec->sent.empty());
}

TEST_F(CustomForm, WithoutClientAValidFormStillCloses) {
  // Opened through "a" on an App without a recorder, a valid form closes on Enter.
  App m = New();
  m.screen = screenMain;
  m = Press(m, {"a"}).first;
  m.add.localPort = "80";
  m.add.field = addLocalPort;
  EXPECT_EQ(Press(m, {"enter"}).first.modal, modalNone);
}

TEST_F(CustomForm, ViewWithFocusAndError) {
  App m = Open(rec, modalCustom);
  // Focus on local host puts the ▍ caret there. With UDP chosen, the proxy row reads "off (tcp
  // only)", and the error is drawn between the button and the help line.
  m.height = 40;  // room for the blank lines between the rows
  m.add.field = addLocalHost;
  m.add.protoTcp = false;
  m.add.publicPort = "7777";
  m.add.label = "web";
  m.add.err = "local port required (1-65535)";
  EXPECT_EQ(Plain(m.viewAdd()), R"(╭─────────────────────────────────────────────────────╮
│                                                     │
│    custom tunnel                                    │
│                                                     │
│   protocol (←/→ or space)                           │
│   udp                                               │
│   ────────────────────────────────────              │
│                                                     │
│   public port  (leave blank for auto)               │
│   7777                                              │
│   ────────────────────────────────────              │
│                                                     │
│   local host                                        │
│   127.0.0.1▍                                        │
│   ────────────────────────────────────              │
│                                                     │
│   local port                                        │
│                                                     │
│   ────────────────────────────────────              │
│                                                     │
│   label  (shown on the tunnel's row)                │
│   web                                               │
│   ────────────────────────────────────              │
│                                                     │
│   PROXY header (←/→)  off (tcp only)                │
│                                                     │
│       add                                           │
│   ───────────                                       │
│                                                     │
│   local port required (1-65535)                     │
│                                                     │
│   tab/shift-tab  field   enter  add   esc  cancel   │
│                                                     │
╰─────────────────────────────────────────────────────╯)");
}

// With no error, its line is left blank, giving three blank lines between the button underline and
// the help.
TEST_F(CustomForm, ViewWithoutErrorLeavesThreeBlankLinesBeforeTheHelp) {
  App m = Open(rec, modalCustom);
  m.height = 40;
  const std::string frame = Plain(m.viewAdd());
  const std::string tail =
      "│   ───────────                                       │\n"
      "│                                                     │\n"
      "│                                                     │\n"
      "│                                                     │\n"
      "│   tab/shift-tab  field   enter  add   esc  cancel   │\n";
  EXPECT_NE(frame.find(tail), std::string::npos) << frame;
  // The caret is drawn only in the focused text field; none has the focus.
  EXPECT_EQ(frame.find("▍"), std::string::npos);
}

// The focused row's label uses the accent colour and an unfocused one the subtle colour. The
// button gets the accent background only when it has focus.
TEST_F(CustomForm, FocusedButtonAndLabelsAreStyled) {
  style::SetColorProfile(style::Profile::TrueColor);
  App m = Open(rec, modalCustom);
  const std::string onProto = m.viewAdd();
  m.add.field = addSubmit;
  const std::string onButton = m.viewAdd();
  style::SetColorProfile(style::Profile::None);
  const std::string accent = "\x1b[38;2;203;166;247m";
  const std::string subtle = "\x1b[38;2;127;132;156m";
  EXPECT_NE(onProto.find(accent + "protocol"), std::string::npos);
  EXPECT_NE(onButton.find(subtle + "protocol"), std::string::npos);
  // Selected: bold, background colour as text, accent background.
  EXPECT_NE(onButton.find("\x1b[48;2;203;166;247m  "), std::string::npos);
  EXPECT_EQ(onProto.find("\x1b[48;2;203;166;247m"), std::string::npos);
}

// ---- delete confirmation ----

TEST(Confirm, Keys) {
  // Only lowercase y and Enter send the removal, and they close the dialog. Lowercase n and Esc
  // close without sending. Capitals, digits, the paste "[y]", alt+y and q keep the dialog open.
  struct Case {
    const char* key;
    bool closes;
    bool sends;
  } cases[] = {{"y", true, true},       {"enter", true, true}, {"n", true, false},
               {"esc", true, false},    {"Y", false, false},   {"N", false, false},
               {"x", false, false},     {"1", false, false},   {"[y]", false, false},
               {"alt+y", false, false}, {"q", false, false}};
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    App m = Open(rec, modalConfirm);
    // Open assigns modalConfirm directly, so the tunnel id must be set here.
    m.confirm.tid = 3;
    const Step st = Press(m, {c.key});
    EXPECT_EQ(st.first.modal, c.closes ? modalNone : modalConfirm) << c.key;
    // No key on this dialog may set the step's second member.
    EXPECT_FALSE(st.second);
    if (c.sends) {
      ASSERT_EQ(rec->sent.size(), 1u) << c.key;
      EXPECT_EQ(std::get<client::CmdRemoveTunnel>(rec->sent[0]).Tid, 3u);
    } else {
      EXPECT_TRUE(rec->sent.empty()) << c.key;
    }
  }
}

TEST(Confirm, WithoutClientYesOnlyCloses) {
  // Built with New() rather than OnMain, with no recorder, "y" still closes the dialog.
  App m = New();
  m.screen = screenMain;
  m.modal = modalConfirm;
  EXPECT_EQ(Press(m, {"y"}).first.modal, modalNone);
}

TEST(Confirm, View) {
  auto rec = std::make_shared<Recorder>();
  App m = Open(rec, modalConfirm);
  m.confirm.tid = 3;
  // With no matching tunnel in the snapshot, the prompt names the tunnel only by its id.
  EXPECT_EQ(Plain(m.viewConfirm()), R"(╭─────────────────────────────────╮
│                                 │
│         delete tunnel?          │
│                                 │
│   tunnel id 3 will be closed    │
│                                 │
│   y  yes      n / esc  cancel   │
│                                 │
╰─────────────────────────────────╯)");

  // A tunnel in the list is named as its row shows it.
  m.snapshot.RelayHost = "1.2.3.4";
  // An open tunnel in the snapshot with id 3 is named as relay host, colon, public port, then an
  // arrow to its local address.
  m.snapshot.Tunnels = {
      client::Tunnel{3, "Udp", 40001, "127.0.0.1:27015", client::TunnelOpen, "x", "s", "", 0}};
  EXPECT_NE(Plain(m.viewConfirm()).find("Udp 1.2.3.4:40001 → 127.0.0.1:27015 will be closed"),
            std::string::npos)
      << Plain(m.viewConfirm());
  // While pending, the public address is drawn as a dash.
  m.snapshot.Tunnels[0].State = client::TunnelPending;
  EXPECT_NE(Plain(m.viewConfirm()).find("Udp — → 127.0.0.1:27015 will be closed"),
            std::string::npos);
  // Cleared so the coloured check below draws the id-only form.
  m.snapshot.Tunnels.clear();

  style::SetColorProfile(style::Profile::TrueColor);
  const std::string coloured = m.viewConfirm();
  style::SetColorProfile(style::Profile::None);
  // The border takes the theme's error colour.
  EXPECT_EQ(coloured.rfind("\x1b[38;2;243;139;168m╭", 0), 0u);
}

}  // namespace
}  // namespace corvale::ui
