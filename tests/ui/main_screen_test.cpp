// The main screen: its keys, its boxes and the text helpers behind them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "style/color.h"
#include "ui_test_util.h"

namespace corvale::ui {
namespace {

using namespace testing;

// Arguments follow the Tunnel field order: Tid, Proto, PublicPort, LocalAddr, State, Bound, Slug,
// Error, then the total connection count shown after the slash in the conns column.
client::Tunnel T(std::uint32_t tid, std::string proto, std::uint16_t port, std::string local,
                 client::TunnelState st, std::string bound = "", std::string slug = "",
                 std::string err = "", std::uint32_t conns = 0) {
  return client::Tunnel{tid,
                        std::move(proto),
                        port,
                        std::move(local),
                        st,
                        std::move(bound),
                        std::move(slug),
                        std::move(err),
                        conns};
}

App WithTunnels(const std::shared_ptr<Recorder>& rec, int n) {
  App m = OnMain(rec);
  for (int i = 1; i <= n; ++i) {
    // Row i (from 0) gets tid 11 + i and local port 8001 + i. The delete tests depend on this, for
    // example cursor 1 gives tid 12.
    m.snapshot.Tunnels.push_back(T(static_cast<std::uint32_t>(10 + i), "Tcp", 0,
                                   "127.0.0.1:" + std::to_string(8000 + i), client::TunnelPending));
  }
  return m;
}

// ---- text helpers ----

TEST(MainHelpers, HumanBytes) {
  // Below 1024 the value is shown as whole bytes. Otherwise it is divided by 1024 per unit and
  // shown with one decimal. For example, 1048575 is 1023.999 KB, which rounds to "1024.0KB" but
  // stays in KB.
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},  // the unit is chosen before rounding
      {1048576, "1.0MB"},
      {1073741824, "1.0GB"},
      {1099511627776, "1.0TB"},
      {std::uint64_t{1} << 60, "1048576.0TB"},  // T is the largest unit
  };
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(MainHelpers, Truncate) {
  struct Case {
    const char* s;
    std::size_t n;
    const char* want;
  } cases[] = {
      {"12345678901234567890", 20, "12345678901234567890"},
      {"123456789012345678901", 20, "1234567890123456789…"},
      {"", 20, ""},
      // A cut never splits a character in two.
      {"aaaaaaaaaaaaaaaaaaé-x", 20, "aaaaaaaaaaaaaaaaaa…"},
  };
  // The limit n includes the ellipsis: 21 ASCII characters keep 19. In the last case 18 a's plus
  // the two-byte é fill 20 bytes, so keeping 19 bytes would split é and the cut falls back to 18.
  for (const Case& c : cases) EXPECT_EQ(truncate(c.s, c.n), c.want) << c.s;
}

TEST(MainHelpers, FormatLocal) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1:25565", ":25565"},
      {"localhost:8080", ":8080"},
      {"[::1]:22", ":22"},
      {"192.168.1.5:80", "192.168.1.5:80"},
      {"127.0.0.10:80", "127.0.0.10:80"},
      {"localhost", "localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLocal(c.addr), c.want) << c.addr;
}

TEST(MainHelpers, ColWidthFillsAndWraps) {
  // Shorter text is padded with blanks to the width. Longer text wraps at a space onto a new line
  // instead of being cut.
  EXPECT_EQ(colWidth("ab", 5), "ab   ");
  EXPECT_EQ(Plain(colWidth("abc def", 4)), "abc\ndef");
}

TEST(MainHelpers, FormatPublic) {
  struct Case {
    const char* host;
    const char* slug;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "abc", "1.2.3.4:40001 (abc)"},
      {"", "abc", "<relay>:40001 (abc)"},
      {"::1", "abc", "::1:40001 (abc)"},
      {"1.2.3.4", "", "1.2.3.4:40001 ()"},
  };
  for (const Case& c : cases) {
    App m = New();
    m.snapshot.RelayHost = c.host;
    // An empty host shows as "<relay>". An IPv6 host is not bracketed here, unlike the copy key.
    // An empty slug still gives "()".
    EXPECT_EQ(Plain(m.formatPublic(T(1, "Tcp", 40001, "x", client::TunnelOpen, "b", c.slug))),
              c.want);
  }
}

TEST(MainHelpers, FormatPublicColours) {
  style::SetColorProfile(style::Profile::TrueColor);
  App m = New();
  m.snapshot.RelayHost = "1.2.3.4";
  // New() uses the default Catppuccin theme, whose colours the expected sequences are built from.
  const std::string got = m.formatPublic(T(1, "Tcp", 40001, "x", client::TunnelOpen, "b", "abc"));
  style::SetColorProfile(style::Profile::None);
  const auto sgr = [](std::string_view hex) {
    return "\x1b[" + style::SgrParams(style::Color(hex), style::Profile::TrueColor, false) + "m";
  };
  // The address is drawn in the accent colour and the slug in the subtle colour, each sequence
  // placed just before its text.
  EXPECT_NE(got.find(sgr(theme::Catppuccin.Accent) + "1.2.3.4:40001"), std::string::npos);
  EXPECT_NE(got.find(sgr(theme::Catppuccin.Subtle) + "(abc)"), std::string::npos);
}

// ---- header ----

TEST(MainHeader, StatusTextAndStyle) {
  struct Case {
    client::ConnStatus st;
    const char* msg;
    const char* want;
    // Connected drops its message ("leftover"). The other states add it after a colon when it is
    // not empty. The unknown value 9 is shown as disconnected.
    std::string_view colour;
  } cases[] = {
      {client::StatusConnecting, "", "● connecting", theme::Catppuccin.Warning},
      {client::StatusConnecting, "connecting to 1.2.3.4:7777",
       "● connecting: connecting to 1.2.3.4:7777", theme::Catppuccin.Warning},
      {client::StatusConnected, "leftover", "● connected", theme::Catppuccin.Success},
      {client::StatusDisconnected, "closed", "● disconnected: closed", theme::Catppuccin.Error},
      {client::StatusDenied, "bad secret", "● denied: bad secret", theme::Catppuccin.Error},
      {static_cast<client::ConnStatus>(9), "", "● disconnected", theme::Catppuccin.Error},
  };
  for (const Case& c : cases) {
    App m = New();
    m.snapshot.RelayAddr = "1.2.3.4:7777";
    m.snapshot.Status = c.st;
    m.snapshot.StatusMsg = c.msg;
    m.snapshot.BytesUp = 1536;
    m.snapshot.BytesDown = 5;
    const std::vector<std::string> lines = Lines(m.renderHeader());
    // A refusal adds the way out on a line of its own.
    const bool denied = c.st == client::StatusDenied;
    // The header is a border, one content line and a border. Denied adds one line between them.
    ASSERT_EQ(lines.size(), denied ? 4u : 3u);
    if (denied) {
      EXPECT_TRUE(lines[2].starts_with("│ press  s  to enter a new join string ")) << lines[2];
    }
    const std::string want =
        "│ corvale-lite  → 1.2.3.4:7777  " + std::string(c.want) + "    ↑ 1.5KB   ↓ 5B";
    EXPECT_EQ(lines[1].substr(0, want.size()), want);
    // The content line is padded to the full width of the 100-column window.
    EXPECT_EQ(style::StringWidth(lines[1]), 100);

    style::SetColorProfile(style::Profile::TrueColor);
    const std::string coloured = m.renderHeader();
    style::SetColorProfile(style::Profile::None);
    const std::string sgr =
        "\x1b[" + style::SgrParams(style::Color(c.colour), style::Profile::TrueColor, false) + "m";
    // The state's colour starts right before the dot, so the whole status text is coloured.
    EXPECT_NE(coloured.find(sgr + c.want), std::string::npos) << c.want;
  }
}

TEST(MainHeader, LongLineIsCutNotWrapped) {
  App m = New();
  m.width = 60;
  m.snapshot.RelayAddr = "[::1]:7777";
  m.snapshot.Status = client::StatusConnected;
  // 1048575 and 1048576 bytes become 1024.0KB and 1.0MB, which would not fit next to the status at
  // width 60.
  m.snapshot.BytesUp = 1048575;
  m.snapshot.BytesDown = 1048576;
  // Without room for both, the status keeps the line and the traffic goes.
  EXPECT_EQ(Plain(m.renderHeader()),
            "╭──────────────────────────────────────────────────────────╮\n"
            "│ corvale-lite  → [::1]:7777  ● connected                  │\n"
            "╰──────────────────────────────────────────────────────────╯");
  m.snapshot.Status = client::StatusDisconnected;
  m.snapshot.StatusMsg = "dial tcp 1.2.3.4:7777: connection refused by the far end";
  // When the status itself is too long, it is cut with an ellipsis at the box edge.
  EXPECT_EQ(Plain(m.renderHeader()),
            "╭──────────────────────────────────────────────────────────╮\n"
            "│ corvale-lite  → [::1]:7777  ● disconnected: dial tcp 1.… │\n"
            "╰──────────────────────────────────────────────────────────╯");
}

// ---- tunnel list ----

using MainTunnels = RecorderTest;

TEST_F(MainTunnels, RowsForEveryState) {
  App m = OnMain(rec);
  m.snapshot.RelayHost = "1.2.3.4";
  // Row 3 is open with a port but an empty Bound, and its public column shows a dash. Errors of 20
  // and 21 characters are both cut to 16 plus an ellipsis in the status cell.
  m.snapshot.Tunnels = {
      T(1, "Tcp", 40001, "127.0.0.1:25565", client::TunnelOpen, "1.2.3.4:40001", "abc", "", 3),
      T(2, "Udp", 0, "localhost:8080", client::TunnelPending),
      T(3, "Tcp", 7000, "192.168.1.5:80", client::TunnelOpen, "", "", "", 0),
      T(4, "Udp", 0, "[::1]:22", client::TunnelFailed, "", "", "12345678901234567890"),
      T(5, "Tcp", 0, "10.0.0.1:1", client::TunnelFailed, "", "", "123456789012345678901"),
  };
  m.snapshot.Tunnels[0].Label = "Minecraft (Java)";
  // The conns column shows open connections over the total: 2/3 here, and 0/0 for rows with
  // neither.
  m.snapshot.Tunnels[0].OpenConns = 2;
  m.snapshot.Status = client::StatusConnected;
  m.main.cursor = 1;
  EXPECT_EQ(
      Plain(m.renderTunnels()),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────────╮
│  tunnels                                                                                         │
│                                                                                                  │
│   proto name        public address                  → local         status              conns    │
│   Tcp   Minecraft … 1.2.3.4:40001 (abc)             :25565          ● open              2/3      │
│ ▸ Udp   —           —                               :8080           ○ pending           0/0      │
│   Tcp   —           —                               192.168.1.5:80  ● open              0/0      │
│   Udp   —           —                               :22             ✕ 1234567890123456… 0/0      │
│   Tcp   —           —                               10.0.0.1:1      ✕ 1234567890123456… 0/0      │
╰──────────────────────────────────────────────────────────────────────────────────────────────────╯)");
}

// At 80 columns the traffic column goes and the text columns give way and
// are cut, one line per row.
TEST_F(MainTunnels, NarrowWindowCutsCellsInsteadOfWrapping) {
  App m = OnMain(rec);
  m.width = 80;
  m.snapshot.Status = client::StatusConnected;
  m.snapshot.RelayHost = "relay.example.org";
  // The slug shows only inside the public address. With no Label the name cell shows a dash even
  // when a slug exists.
  m.snapshot.Tunnels = {
      T(1, "Tcp", 40001, "127.0.0.1:25565", client::TunnelOpen, "x", "minecraft-java", "", 3),
      T(2, "Udp", 0, "192.168.100.200:27015", client::TunnelFailed, "", "", "too many tunnels"),
  };
  EXPECT_EQ(Plain(m.renderTunnels()),
            R"(╭──────────────────────────────────────────────────────────────────────────────╮
│  tunnels                                                                     │
│                                                                              │
│   proto name       public address        → local        status      conns    │
│ ▸ Tcp   —          relay.example.org:40… :25565         ● open      0/3      │
│   Udp   —          —                     192.168.100.2… ✕ too many… 0/0      │
╰──────────────────────────────────────────────────────────────────────────────╯)");
}

// A wide window has room for each tunnel's traffic.
TEST_F(MainTunnels, WideWindowShowsTrafficPerTunnel) {
  App m = OnMain(rec);
  m.width = 122;
  m.snapshot.Status = client::StatusConnected;
  m.snapshot.RelayHost = "relay.example.org";
  m.snapshot.Tunnels = {
      T(1, "Tcp", 40001, "127.0.0.1:25565", client::TunnelOpen, "x", "minecraft-java", "", 12)};
  m.snapshot.Tunnels[0].Label = "Minecraft (Java)";
  m.snapshot.Tunnels[0].OpenConns = 4;
  m.snapshot.Tunnels[0].BytesUp = 1536;
  // 3 << 20 bytes is exactly 3.0 MB, and 1536 bytes is 1.5 KB. The traffic cell shows both.
  m.snapshot.Tunnels[0].BytesDown = 3u << 20;
  const std::vector<std::string> lines = Lines(m.renderTunnels());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3],
            "│   proto name          public address                        → local         "
            "status            conns   traffic          │");
  EXPECT_EQ(lines[4],
            "│ ▸ Tcp   Minecraft (J… relay.example.org:40001 (minecraft-j… :25565          "
            "● open            4/12    ↑1.5KB ↓3.0MB    │");
}

// Without a session nothing reaches a tunnel: its row must not say open.
TEST_F(MainTunnels, RowsWaitForTheRelayWhileNotConnected) {
  App m = OnMain(rec);
  m.snapshot.Tunnels = {
      T(1, "Tcp", 40001, "127.0.0.1:25565", client::TunnelOpen, "1.2.3.4:40001", "abc"),
      T(2, "Udp", 0, "127.0.0.1:8080", client::TunnelPending),
      T(3, "Tcp", 0, "127.0.0.1:1", client::TunnelFailed, "", "", "port in use"),
  };
  for (client::ConnStatus st :
       {client::StatusConnecting, client::StatusDisconnected, client::StatusDenied}) {
    m.snapshot.Status = st;
    const std::vector<std::string> lines = Lines(m.renderTunnels());
    // Eight lines: border, title, gap, column header, three rows and border.
    ASSERT_EQ(lines.size(), 8u);
    // Open and pending rows alike read as waiting. A failed row keeps its own error, because the
    // failure does not depend on the session.
    EXPECT_NE(lines[4].find("○ waiting for relay"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("○ waiting for relay"), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find("✕ port in use"), std::string::npos) << lines[6];
    EXPECT_EQ(Plain(m.renderTunnels()).find("open"), std::string::npos);
  }
}

TEST_F(MainTunnels, EmptyListShowsTheHintBox) {
  App m = New();
  for (int width : {30, 100, 200}) {
    m.width = width;  // the hint box takes no width from the window
    // The same box is expected at 30, 100 and 200 columns.
    EXPECT_EQ(Plain(m.renderTunnels()),
              R"(╭──────────────────────────────────────────────────────────────────╮
│                                                                  │
│                                                                  │
│    tunnels                                                       │
│                                                                  │
│   no tunnels yet.                                                │
│                                                                  │
│   press  g  to pick a game preset, or  a  for a custom tunnel.   │
│                                                                  │
│                                                                  │
╰──────────────────────────────────────────────────────────────────╯)");
  }
}

TEST_F(MainTunnels, CursorPastTheEndMarksNoRow) {
  App m = WithTunnels(rec, 2);
  m.main.cursor = 2;
  // With the cursor at index 2 of two rows, no row gets the marker.
  EXPECT_EQ(Plain(m.renderTunnels()).find("▸"), std::string::npos);
}

// ---- activity log ----

TEST(MainLogs, ShownLinesFollowTheHeight) {
  struct Case {
    int height;
    int logs;
    int shown;      // lines inside the box below the title and its gap
    int firstLine;  // index of the first log line shown
  } cases[] = {{30, 25, 8, 17}, {30, 3, 8, 0}, {24, 25, 6, 19}, {60, 25, 38, 0}, {15, 2, 1, 1}};
  for (const Case& c : cases) {
    App m = New();
    m.height = c.height;
    for (int i = 0; i < c.logs; ++i)
      m.snapshot.Logs.push_back("12:00:00 line " + std::to_string(i));
    const std::vector<std::string> lines = Lines(m.renderLogs());
    // The four extra lines are the two borders, the title and the gap under it.
    ASSERT_EQ(static_cast<int>(lines.size()), c.shown + 4) << c.height;
    EXPECT_TRUE(lines[1].starts_with("│  activity ")) << lines[1];
    const int visible = std::min(c.logs, c.shown);
    for (int i = 0; i < visible; ++i) {
      const std::string want = "│ 12:00:00 line " + std::to_string(c.firstLine + i) + " ";
      EXPECT_EQ(lines[3 + i].substr(0, want.size()), want) << c.height << " " << i;
    }
  }
}

TEST(MainLogs, EmptyLogShowsAPlaceholder) {
  App m = New();
  m.height = 24;
  m.width = 42;
  // The placeholder takes one log line. The remaining rows for height 24 stay blank inside the
  // box.
  EXPECT_EQ(Plain(m.renderLogs()), R"(╭────────────────────────────────────────╮
│  activity                              │
│                                        │
│ (no log entries yet)                   │
│                                        │
│                                        │
│                                        │
│                                        │
│                                        │
╰────────────────────────────────────────╯)");
}

TEST(MainLogs, LongLinesAreCutSoTheNewestStaysInTheBox) {
  App m = New();
  m.width = 80;
  m.height = 24;
  m.snapshot.Logs = {std::string(200, 'x'), "12:00:00 newest"};
  const std::vector<std::string> lines = Lines(m.renderLogs());
  ASSERT_EQ(lines.size(), 10u);
  // The inside is 78 columns. After "│ " and " │" there are 76 columns left, filled by 75 x's and
  // an ellipsis, so the long line takes one row and the newest line stays in the box.
  EXPECT_EQ(lines[3], "│ " + std::string(75, 'x') + "… │");
  EXPECT_TRUE(lines[4].starts_with("│ 12:00:00 newest ")) << lines[4];
}

// ---- box widths ----

using MainLayout = RecorderTest;

TEST_F(MainLayout, BoxesTakeTheContentWidth) {
  struct Case {
    int width, inside;
  } cases[] = {{30, 40}, {42, 40}, {80, 78}, {100, 98}, {122, 120}, {200, 120}};
  for (const Case& c : cases) {
    App m = WithTunnels(rec, 1);
    m.width = c.width;
    EXPECT_EQ(m.contentWidth(), c.inside);
    for (const std::string& box : {m.renderHeader(), m.renderTunnels(), m.renderLogs()}) {
      // All three boxes share the content width plus their two border columns.
      EXPECT_EQ(style::Width(box), c.inside + 2) << c.width;
    }
  }
}

TEST_F(MainLayout, WholeScreen) {
  App m = OnMain(rec);
  m.width = 80;
  m.height = 24;
  m.snapshot.RelayAddr = "1.2.3.4:7777";
  m.snapshot.RelayHost = "1.2.3.4";
  m.snapshot.Status = client::StatusConnecting;
  m.snapshot.Logs = {"12:00:01 connecting to 1.2.3.4:7777"};
  // Exactly the window's rows: the hint box drops its padding, the activity
  // box takes what is left.
  EXPECT_EQ(Plain(m.viewMain()),
            R"(╭──────────────────────────────────────────────────────────────────────────────╮
│ corvale-lite  → 1.2.3.4:7777  ● connecting    ↑ 0B   ↓ 0B                    │
╰──────────────────────────────────────────────────────────────────────────────╯

╭──────────────────────────────────────────────────────────────────╮
│    tunnels                                                       │
│                                                                  │
│   no tunnels yet.                                                │
│                                                                  │
│   press  g  to pick a game preset, or  a  for a custom tunnel.   │
╰──────────────────────────────────────────────────────────────────╯

╭──────────────────────────────────────────────────────────────────────────────╮
│  activity                                                                    │
│                                                                              │
│ 12:00:01 connecting to 1.2.3.4:7777                                          │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯

 a  add custom    g  game preset    c  copy    d  delete    t  theme    q  quit)");
}

// ---- keys ----

using MainKeys = RecorderTest;

TEST_F(MainKeys, CursorMovesWithinTheList) {
  struct Case {
    int tunnels, from;
    const char* key;
    int want;
  } cases[] = {
      {3, 0, "j", 1},  {3, 0, "down", 1},  {3, 2, "j", 2},   {3, 1, "k", 0},
      {3, 1, "up", 0}, {3, 0, "k", 0},     {0, 0, "j", 0},   {2, 2, "j", 2},
      {2, 2, "k", 1},  {3, 0, "alt+j", 0}, {3, 0, "[j]", 0},
  };
  for (const Case& c : cases) {
    App m = WithTunnels(rec, c.tunnels);
    m.main.cursor = c.from;
    const Step st = Press(m, {c.key});
    EXPECT_EQ(st.first.main.cursor, c.want) << c.tunnels << " " << c.from << " " << c.key;
    EXPECT_FALSE(st.second);
  }
}

TEST_F(MainKeys, DeleteOpensTheConfirmationOnlyOnARow) {
  struct Case {
    int tunnels, cursor;
    const char* key;
    bool opens;
    std::uint32_t tid;
  } cases[] = {
      {3, 1, "d", true, 12}, {3, 2, "delete", true, 13}, {0, 0, "d", false, 0},
      {2, 2, "d", false, 0}, {3, 0, "D", false, 0},
  };
  for (const Case& c : cases) {
    App m = WithTunnels(rec, c.tunnels);
    m.main.cursor = c.cursor;
    const App got = Press(m, {c.key}).first;
    EXPECT_EQ(got.modal, c.opens ? modalConfirm : modalNone) << c.tunnels << " " << c.cursor;
    EXPECT_EQ(got.confirm.tid, c.tid);
  }
  // Opening the confirmation sends nothing. Only confirming does.
  EXPECT_TRUE(rec->sent.empty());
}

// Deleting the last of three rows leaves the cursor past the end until "k".
TEST_F(MainKeys, CursorIsNotClampedWhenTheListShrinks) {
  App m = WithTunnels(rec, 3);
  // "j j" puts the cursor on the third row. "d" opens the confirmation and "y" sends the removal
  // for tid 13.
  m = Press(m, {"j", "j", "d", "y"}).first;
  ASSERT_EQ(rec->sent.size(), 1u);
  EXPECT_EQ(std::get<client::CmdRemoveTunnel>(rec->sent[0]).Tid, 13u);
  m.snapshot.Tunnels.pop_back();  // the client removed it
  EXPECT_EQ(m.main.cursor, 2);
  // While the cursor is past the end, "d" opens nothing and "j" does not move it.
  m = Press(m, {"d", "j"}).first;
  EXPECT_EQ(m.modal, modalNone);
  EXPECT_EQ(m.main.cursor, 2);
  m = Press(m, {"k"}).first;
  EXPECT_EQ(m.main.cursor, 1);
  // After "k" the marker is on the second row, tid 12 with local port 8002.
  EXPECT_NE(
      Plain(m.renderTunnels()).find("▸ Tcp   —           —                               :8002"),
      std::string::npos);
}

TEST_F(MainKeys, OpenDialogs) {
  App m = OnMain(rec);
  // The fields are preset, field, protoTcp, publicPort, localHost, localPort and err, matching the
  // comparisons below.
  m.add = addState{6, addSubmit, false, "1", "", "2", "old error"};

  // "a" resets every form field to newAdd's values, clearing the stale ports and error, but keeps
  // the picker cursor.
  const App custom = Press(m, {"a"}).first;
  EXPECT_EQ(custom.modal, modalCustom);
  addState want = newAdd();
  want.preset = 6;  // the picker's cursor is kept
  EXPECT_EQ(custom.add.preset, want.preset);
  EXPECT_EQ(custom.add.field, want.field);
  EXPECT_EQ(custom.add.protoTcp, want.protoTcp);
  EXPECT_EQ(custom.add.publicPort, want.publicPort);
  EXPECT_EQ(custom.add.localHost, want.localHost);
  EXPECT_EQ(custom.add.localPort, want.localPort);
  EXPECT_EQ(custom.add.err, want.err);

  // "g" opens the picker with its cursor reset to 0.
  const App picker = Press(m, {"g"}).first;
  EXPECT_EQ(picker.modal, modalPresets);
  EXPECT_EQ(picker.add.preset, 0);
}

TEST_F(MainKeys, ThemeCyclesWithoutSaving) {
  // Five steps from index 0 through four themes wrap around to index 1.
  const App m = Press(OnMain(rec), {"t", "t", "t", "t", "t"}).first;
  EXPECT_EQ(m.themeIdx, 1);
  EXPECT_EQ(m.theme, theme::TokyoNight);
  EXPECT_EQ(m.modal, modalNone);
}

TEST_F(MainKeys, QuitCancelsTheClientFirst) {
  App m = OnMain(rec);
  int cancels = 0;
  m.cancel = [&] { ++cancels; };
  // "q" on the main screen calls the cancel hook once and returns the quit command.
  const Step st = Press(m, {"q"});
  EXPECT_TRUE(IsQuit(st.second));
  EXPECT_EQ(cancels, 1);
}

TEST_F(MainKeys, AltPastedAndOtherKeysDoNothing) {
  App m = WithTunnels(rec, 2);
  int cancels = 0;
  m.cancel = [&] { ++cancels; };
  // Alt-modified, pasted, uppercase and unbound keys produce no command, open no dialog, change no
  // theme and never call the cancel hook.
  for (const char* key : {"alt+a", "alt+q", "[q]", "[a]", "[g]", "Q", "x", "enter", "esc", "f1"}) {
    const Step st = Press(m, {key});
    EXPECT_FALSE(st.second) << key;
    EXPECT_EQ(st.first.modal, modalNone) << key;
    EXPECT_EQ(st.first.themeIdx, 0) << key;
  }
  EXPECT_EQ(cancels, 0);
}

}  // namespace
}  // namespace corvale::ui
