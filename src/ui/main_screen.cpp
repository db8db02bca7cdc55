// The main screen: header, tunnel list, activity log and key help.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/text.h"
#include "style/style.h"
#include "style/width.h"
#include "ui/app.h"

namespace corvale::ui {

namespace {

// Rows of the main screen outside its two lower boxes: the blank line after
// each box and the key help.
constexpr int kSeparatorsAndHelp = 4;
// Rows of a listing box around its body: border, title and the blank line
// after it.
constexpr int kBoxChrome = 4;
// The activity box keeps at least this many lines, so a long tunnel list
// cannot hide what just happened.
constexpr int kMinLogLines = 3;

// The empty list's hint box: the roomy form, or the compact one that fits
// short windows.
constexpr int kHintRoomy = 11;
constexpr int kHintCompact = 7;

bool awaitingRelay(client::ConnStatus st) {
  return st != client::StatusConnected;
}

// A cell exactly `w` columns wide: shorter text filled with blanks, longer
// text cut with an ellipsis, never wrapped onto a second line.
std::string fitCell(std::string_view s, int w) {
  std::string cut = fitText(s, w);
  const int cw = style::StringWidth(cut);
  if (cw < w) cut.append(static_cast<std::size_t>(w - cw), ' ');
  return cut;
}

// A table cell: as fitCell, with its last column kept blank so that
// neighbouring cells never touch.
std::string tableCell(std::string_view s, int w) {
  std::string cut = fitText(s, w - 1);
  const int cw = style::StringWidth(cut);
  if (cw < w) cut.append(static_cast<std::size_t>(w - cw), ' ');
  return cut;
}

// Column widths of the tunnel table: natural widths; on a narrower box the
// text columns give way down to a floor each, and the traffic column goes
// first when the others would have to shrink further.
struct Columns {
  int marker = 2, proto = 6, label = 16, pub = 38, local = 24, status = 20, conns = 8, traffic = 16;
};

Columns fitColumns(int inner) {
  Columns c;
  int over =
      c.marker + c.proto + c.label + c.pub + c.local + c.status + c.conns + c.traffic - inner;
  auto give = [&over](int& col, int floor) {
    const int take = std::clamp(over, 0, std::max(0, col - floor));
    col -= take;
    over -= take;
  };
  // The public address is what the row is for: it gives way last.
  give(c.local, 16);
  give(c.status, 18);
  give(c.label, 12);
  give(c.pub, 30);
  if (over <= 0) return c;
  c = Columns{};
  c.traffic = 0;
  over = c.marker + c.proto + c.label + c.pub + c.local + c.status + c.conns - inner;
  give(c.label, 12);
  give(c.local, 16);
  give(c.pub, 30);
  give(c.status, 14);
  give(c.pub, 22);
  give(c.local, 15);
  give(c.status, 12);
  give(c.label, 10);
  give(c.pub, 8);
  give(c.local, 6);
  give(c.label, 6);
  return c;
}

}  // namespace

Step App::updateMain(const tui::KeyMsg& key) const {
  App m = *this;
  tui::Cmd cmd;
  const std::string name = key.name();
  const int count = static_cast<int>(snapshot.Tunnels.size());
  if (name == "a") {
    const int preset = m.add.preset;
    m.add = newAdd();
    m.add.preset = preset;
    m.modal = modalCustom;
  } else if (name == "g") {
    m.modal = modalPresets;
    m.add.preset = 0;
  } else if (name == "d" || name == "delete") {
    if (count > 0 && main.cursor >= 0 && main.cursor < count) {
      m.confirm.tid = snapshot.Tunnels[static_cast<std::size_t>(main.cursor)].Tid;
      m.modal = modalConfirm;
    }
  } else if (name == "c") {
    if (count > 0 && main.cursor >= 0 && main.cursor < count) cmd = copyAddress(main.cursor);
  } else if (name == "s" && snapshot.Status == client::StatusDenied) {
    // A refused secret leads back to the setup screen for a new join string.
    m.screen = screenSetup;
    m.setup = setupState{};
  } else if (name == "t") {
    m = m.cycleTheme(+1);
  } else if (name == "q") {
    if (cancel) cancel();
    return {m, tui::Quit()};
  } else if (name == "j" || name == "down") {
    if (main.cursor + 1 < count) ++m.main.cursor;
  } else if (name == "k" || name == "up") {
    if (main.cursor > 0) --m.main.cursor;
  }
  m.main.top = m.listTop();
  return {m, cmd};
}

tui::Cmd App::copyAddress(int row) const {
  const client::Tunnel& t = snapshot.Tunnels[static_cast<std::size_t>(row)];
  if (t.State != client::TunnelOpen || t.Bound.empty()) {
    if (client)
      client->Log("nothing to copy: tunnel " + std::to_string(t.Tid) +
                  " has no public address yet");
    return nullptr;
  }
  std::string host = snapshot.RelayHost.empty() ? "<relay>" : snapshot.RelayHost;
  // Pasted, an IPv6 host needs its brackets before a port can follow.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string addr = host + ":" + std::to_string(t.PublicPort);
  if (client) client->Log("copied " + addr + " to the clipboard");
  return tui::SetClipboard(addr);
}

std::string App::viewMain() const {
  const theme::Styles s = styles();
  const bool denied = snapshot.Status == client::StatusDenied;
  std::string help = denied ? "s  new join string    t  theme    q  quit"
                            : "a  add custom    g  game preset    c  copy address    d  delete    "
                              "t  theme    q  quit";
  // The Footer's padding takes two columns.
  if (!denied && style::StringWidth(help) + 2 > width)
    help = "a  add custom    g  game preset    c  copy    d  delete    t  theme    q  quit";
  return style::JoinVertical(style::Left, renderHeader(), std::string(), renderTunnels(),
                             std::string(), renderLogs(), std::string(), s.Footer.Render(help));
}

int App::headerRows() const {
  return snapshot.Status == client::StatusDenied ? 4 : 3;
}

int App::lowerRows() const {
  return std::max(0, height - headerRows() - kSeparatorsAndHelp);
}

int App::tunnelBoxRows() const {
  const int rows = lowerRows();
  const int logFloor = kBoxChrome + kMinLogLines;
  if (snapshot.Tunnels.empty()) return rows - kHintRoomy >= logFloor ? kHintRoomy : kHintCompact;
  const int need = kBoxChrome + 1 + static_cast<int>(snapshot.Tunnels.size());
  // The list keeps room for one row between two scroll markers.
  return std::max(std::min(need, rows - logFloor), kBoxChrome + 1 + 3);
}

int App::visibleTunnels() const {
  const int n = static_cast<int>(snapshot.Tunnels.size());
  const int rows = tunnelBoxRows() - kBoxChrome - 1;
  return rows >= n ? n : std::max(1, rows - 2);
}

int App::listTop() const {
  const int n = static_cast<int>(snapshot.Tunnels.size());
  const int vis = visibleTunnels();
  if (n <= vis) return 0;
  const int cur = std::clamp(main.cursor, 0, n - 1);
  int top = std::clamp(main.top, 0, n - vis);
  if (cur < top) top = cur;
  if (cur >= top + vis) top = cur - vis + 1;
  return top;
}

std::string App::renderHeader() const {
  const theme::Styles s = styles();
  std::string status = client::String(snapshot.Status);
  if (!snapshot.StatusMsg.empty() && snapshot.Status != client::StatusConnected) {
    status += ": " + snapshot.StatusMsg;
  }
  style::Style statusStyle = s.Error;
  if (snapshot.Status == client::StatusConnecting) statusStyle = s.Warning;
  if (snapshot.Status == client::StatusConnected) statusStyle = s.Success;

  const std::string traffic = s.Subtle.Render("↑ " + humanBytes(snapshot.BytesUp) + "   ↓ " +
                                              humanBytes(snapshot.BytesDown));
  std::string left = s.Title.Render("corvale-lite") + "  " +
                     s.Subtle.Render("→ " + snapshot.RelayAddr) + "  " +
                     statusStyle.Render("● " + status);
  // A long relay address or reason is cut, not wrapped: the traffic stays on
  // the same line and the box keeps its height.
  const int inner = contentWidth() - 2;
  // The status matters more than the traffic: a left part too long to share
  // the line takes it alone.
  const int room = inner - 4 - style::StringWidth(traffic);
  std::string body;
  if (style::StringWidth(left) <= room) {
    body = style::JoinHorizontal(style::Top, left, std::string("    "), traffic);
  } else {
    body = fitText(left, inner);
  }
  if (snapshot.Status == client::StatusDenied) {
    body += "\n" + fitCell(s.Warning.Render("press  s  to enter a new join string"), inner);
  }
  return s.Box.BorderForeground(style::Color(theme.Accent)).Width(contentWidth()).Render(body);
}

std::string App::renderTunnels() const {
  const theme::Styles s = styles();
  if (snapshot.Tunnels.empty()) {
    const std::string hint =
        s.Subtle.Render("no tunnels yet.\n\npress  " + s.Accent.Render("g") +
                        s.Subtle.Render("  to pick a game preset, or  ") + s.Accent.Render("a") +
                        s.Subtle.Render("  for a custom tunnel."));
    const int padV = tunnelBoxRows() == kHintRoomy ? 2 : 0;
    return s.Box.Padding(padV, 3).Render(s.BoxTitle.Render("tunnels") + "\n\n" + hint);
  }

  const Columns c = fitColumns(contentWidth() - 2);
  const bool waiting = awaitingRelay(snapshot.Status);
  std::vector<std::string> rows;
  std::string head = tableCell(s.Subtle.Render("  proto"), c.marker + c.proto) +
                     tableCell(s.Subtle.Render("name"), c.label) +
                     tableCell(s.Subtle.Render("public address"), c.pub) +
                     tableCell(s.Subtle.Render("→ local"), c.local) +
                     tableCell(s.Subtle.Render("status"), c.status) +
                     tableCell(s.Subtle.Render("conns"), c.conns);
  if (c.traffic > 0) head += tableCell(s.Subtle.Render("traffic"), c.traffic);
  rows.push_back(std::move(head));

  const int n = static_cast<int>(snapshot.Tunnels.size());
  const int vis = visibleTunnels();
  const int top = listTop();
  const bool scrolls = vis < n;
  if (scrolls) {
    rows.push_back(top > 0 ? s.Subtle.Render("  ↑ " + std::to_string(top) + " more above")
                           : std::string());
  }
  for (int i = top; i < top + vis; ++i) {
    const client::Tunnel& t = snapshot.Tunnels[static_cast<std::size_t>(i)];
    const std::string marker = i == main.cursor ? s.Accent.Render("▸ ") : std::string("  ");
    const std::string pub =
        t.State == client::TunnelOpen && !t.Bound.empty() ? formatPublic(t) : s.Subtle.Render("—");
    std::string status;
    switch (t.State) {
      case client::TunnelPending:
        status = waiting ? s.Warning.Render("○ waiting for relay") : s.Warning.Render("○ pending");
        break;
      case client::TunnelOpen:
        // Without a session no connection reaches the tunnel: it is not open.
        if (waiting) {
          status = s.Warning.Render("○ waiting for relay");
        } else if (!t.DialError.empty()) {
          // Open on the relay, but its visitors meet a service that is down.
          status = s.Error.Render("✕ local: " + t.DialError);
        } else {
          status = s.Success.Render("● open");
        }
        break;
      case client::TunnelFailed:
        status = s.Error.Render("✕ " + truncate(t.Error, 20));
        break;
    }
    const std::string label = t.Label.empty() ? s.Subtle.Render("—") : t.Label;
    // Open now, then every one since the tunnel opened.
    const std::string conns = std::to_string(t.OpenConns) + "/" + std::to_string(t.Conns);
    std::string row = marker + tableCell(t.Proto, c.proto) + tableCell(label, c.label) +
                      tableCell(pub, c.pub) + tableCell(formatLocal(t.LocalAddr), c.local) +
                      tableCell(status, c.status) + tableCell(conns, c.conns);
    if (c.traffic > 0) {
      row += tableCell(
          s.Subtle.Render("↑" + humanBytes(t.BytesUp) + " ↓" + humanBytes(t.BytesDown)), c.traffic);
    }
    rows.push_back(std::move(row));
  }
  if (scrolls) {
    const int below = n - top - vis;
    rows.push_back(below > 0 ? s.Subtle.Render("  ↓ " + std::to_string(below) + " more below")
                             : std::string());
  }
  std::string body;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += '\n';
    body += rows[i];
  }
  return s.Box.BorderForeground(style::Color(theme.Border))
      .Padding(0, 1)
      .Width(contentWidth())
      .Render(s.BoxTitle.Render("tunnels") + "\n\n" + body);
}

int App::logLines() const {
  return std::max(1, lowerRows() - tunnelBoxRows() - kBoxChrome);
}

std::string App::renderLogs() const {
  const theme::Styles s = styles();
  const std::size_t shown = static_cast<std::size_t>(logLines());
  const int inner = contentWidth() - 2;
  const auto& logs = snapshot.Logs;
  const std::size_t first = logs.size() > shown ? logs.size() - shown : 0;
  std::string body;
  for (std::size_t i = first; i < logs.size(); ++i) {
    if (i > first) body += '\n';
    // One line each: a wrapped line would push the newest out of the box.
    body += style::StringWidth(logs[i]) > inner ? fitCell(logs[i], inner) : logs[i];
  }
  if (body.empty()) body = s.Subtle.Render("(no log entries yet)");
  return s.Box.BorderForeground(style::Color(theme.Border))
      .Padding(0, 1)
      .Width(contentWidth())
      .Height(static_cast<int>(shown) + 2)
      .Render(s.BoxTitle.Render("activity") + "\n\n" + body);
}

std::string App::formatPublic(const client::Tunnel& t) const {
  const theme::Styles s = styles();
  const std::string host = snapshot.RelayHost.empty() ? "<relay>" : snapshot.RelayHost;
  return s.Accent.Render(host + ":" + std::to_string(t.PublicPort)) + " " +
         s.Subtle.Render("(" + t.Slug + ")");
}

std::string formatLocal(std::string_view addr) {
  for (std::string_view prefix : {"127.0.0.1:", "[::1]:", "localhost:"}) {
    if (addr.starts_with(prefix)) return ":" + std::string(addr.substr(prefix.size()));
  }
  return std::string(addr);
}

std::string truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  if (n == 0) return "…";
  // Never split a UTF-8 sequence: a half character would garble the row.
  return std::string(s.substr(0, RuneBoundary(s, n - 1))) + "…";
}

std::string humanBytes(std::uint64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 "B", n);
    return buf;
  }
  double v = static_cast<double>(n) / 1024.0;
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  static constexpr const char* kUnits[] = {"K", "M", "G", "T"};
  std::snprintf(buf, sizeof buf, "%.1f%sB", v, kUnits[unit]);
  return buf;
}

}  // namespace corvale::ui
