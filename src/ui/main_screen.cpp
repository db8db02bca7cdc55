// The main screen: header, tunnel list, activity log and key help.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/text.h"
#include "style/style.h"
#include "ui/app.h"

namespace corvale::ui {

Step App::updateMain(const tui::KeyMsg& key) const {
  App m = *this;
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
  return {m, nullptr};
}

std::string App::viewMain() const {
  const theme::Styles s = styles();
  return style::JoinVertical(
      style::Left, renderHeader(), std::string(), renderTunnels(), std::string(), renderLogs(),
      std::string(),
      s.Footer.Render("a  add custom    g  game preset    d  delete    t  theme    q  quit"));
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
  const std::string left = s.Title.Render("corvale-lite") + "  " +
                           s.Subtle.Render("→ " + snapshot.RelayAddr) + "  " +
                           statusStyle.Render("● " + status);
  const std::string line = style::JoinHorizontal(style::Top, left, std::string("    "), traffic);
  return s.Box.BorderForeground(style::Color(theme.Accent)).Width(contentWidth()).Render(line);
}

std::string App::renderTunnels() const {
  const theme::Styles s = styles();
  if (snapshot.Tunnels.empty()) {
    const std::string hint =
        s.Subtle.Render("no tunnels yet.\n\npress  " + s.Accent.Render("g") +
                        s.Subtle.Render("  to pick a game preset, or  ") + s.Accent.Render("a") +
                        s.Subtle.Render("  for a custom tunnel."));
    return s.Box.Padding(2, 3).Render(s.BoxTitle.Render("tunnels") + "\n\n" + hint);
  }

  std::vector<std::string> rows;
  rows.push_back(style::JoinHorizontal(
      style::Top, colWidth(s.Subtle.Render("  proto"), 8),
      colWidth(s.Subtle.Render("public address"), 38), colWidth(s.Subtle.Render("→ local"), 24),
      colWidth(s.Subtle.Render("status"), 18), s.Subtle.Render("conns")));
  for (std::size_t i = 0; i < snapshot.Tunnels.size(); ++i) {
    const client::Tunnel& t = snapshot.Tunnels[i];
    const std::string marker =
        static_cast<int>(i) == main.cursor ? s.Accent.Render("▸ ") : std::string("  ");
    const std::string pub =
        t.State == client::TunnelOpen && !t.Bound.empty() ? formatPublic(t) : s.Subtle.Render("—");
    std::string status;
    switch (t.State) {
      case client::TunnelPending:
        status = s.Warning.Render("○ pending");
        break;
      case client::TunnelOpen:
        status = s.Success.Render("● open");
        break;
      case client::TunnelFailed:
        status = s.Error.Render("✕ " + truncate(t.Error, 20));
        break;
    }
    rows.push_back(style::JoinHorizontal(style::Top, marker, colWidth(t.Proto, 6),
                                         colWidth(pub, 38), colWidth(formatLocal(t.LocalAddr), 24),
                                         colWidth(status, 18), std::to_string(t.Conns)));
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

std::string App::renderLogs() const {
  const theme::Styles s = styles();
  const std::size_t shown = static_cast<std::size_t>(std::max(height - 12, 5));
  const auto& logs = snapshot.Logs;
  const std::size_t first = logs.size() > shown ? logs.size() - shown : 0;
  std::string body;
  for (std::size_t i = first; i < logs.size(); ++i) {
    if (i > first) body += '\n';
    body += logs[i];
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
