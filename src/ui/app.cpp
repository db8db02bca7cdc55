#include "ui/app.h"

#include <algorithm>

#include "cfg/config.h"
#include "cfg/instance.h"
#include "common/text.h"
#include "style/style.h"
#include "style/width.h"

namespace corvale::ui {

addState newAdd() {
  return addState{};
}

App New() {
  return App{};
}

tui::Cmd tickCmd() {
  return tui::Tick(kTickInterval,
                   [](std::chrono::system_clock::time_point at) { return tui::Msg(tickMsg{at}); });
}

tui::Cmd App::Init() const {
  return tui::Batch(tui::EnterAltScreen(), tickCmd());
}

int App::contentWidth() const {
  return std::clamp(width - 2, 40, 120);
}

App App::cycleTheme(int delta) const {
  App m = *this;
  const int n = static_cast<int>(theme::List.size());
  m.themeIdx = ((themeIdx + delta) % n + n) % n;
  m.theme = theme::List[static_cast<std::size_t>(m.themeIdx)];
  return m;
}

App App::startWith(const std::string& relay, const std::string& secret,
                   const std::string& relayKey) const {
  client::Config cc{relay, secret, "", relayKey, ""};
  // The instance id travels only inside the encrypted link; without its file
  // the agent still connects, just without one.
  if (!relayKey.empty()) {
    if (auto id = cfg::InstanceId()) cc.InstanceId = *id;
  }
  StartedClient sc = StartClient(std::move(cc));
  App m = *this;
  m.cancel = sc.cancel;
  return m.startWithClient(sc.handle);
}

client::Snapshot cleanSnapshot(client::Snapshot s) {
  // Nearly all of it is the relay's or the user's words: none reaches the
  // terminal raw.
  for (std::string* text : {&s.RelayAddr, &s.RelayHost, &s.StatusMsg}) *text = Sanitize(*text);
  for (client::Tunnel& t : s.Tunnels) {
    for (std::string* text :
         {&t.Proto, &t.LocalAddr, &t.Bound, &t.Slug, &t.Error, &t.DialError, &t.Label})
      *text = Sanitize(*text);
  }
  for (std::string& line : s.Logs) line = Sanitize(line);
  return s;
}

App App::startWithClient(std::shared_ptr<ClientHandle> c) const {
  App m = *this;
  m.client = std::move(c);
  m.snapshot = cleanSnapshot(m.client->Snapshot());
  m.screen = screenMain;
  m.modal = modalPresets;
  m.add.preset = 0;
  return m;
}

Step App::Update(const tui::Msg& msg) const {
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    App m = *this;
    m.width = ws->width;
    m.height = ws->height;
    return {m, nullptr};
  }
  if (const auto* key = msg.As<tui::KeyMsg>()) {
    // ctrl+c by its type, whatever its name and whatever is open.
    if (key->type == tui::KeyType::CtrlC) {
      if (cancel) cancel();
      return {*this, tui::Quit()};
    }
    if (modal != modalNone) return updateModal(*key);
    switch (screen) {
      case screenSplash:
        return updateSplash(*key);
      case screenSetup:
        return updateSetup(*key);
      case screenMain:
        return updateMain(*key);
    }
    return {*this, nullptr};
  }
  if (msg.Is<tickMsg>()) {
    App m = *this;
    if (m.client) m.snapshot = cleanSnapshot(m.client->Snapshot());
    if (m.saveOnConnect && m.snapshot.Status == client::StatusConnected) {
      // As on the setup screen, a config that cannot be written is not shown.
      (void)cfg::Save(cfg::Config{m.saveOnConnect->relay, m.saveOnConnect->secret,
                                  std::string(theme.Name), m.saveOnConnect->relayKey});
      m.saveOnConnect.reset();
    }
    m = m.syncSavedTunnels();
    return {m, tickCmd()};
  }
  return {*this, nullptr};
}

std::string App::View() const {
  if (width == 0 || height == 0) return "";
  std::string body;
  if (modal != modalNone) {
    body = overlayModal();
  } else {
    switch (screen) {
      case screenSplash:
        body = viewSplash();
        break;
      case screenSetup:
        body = viewSetup();
        break;
      case screenMain:
        body = viewMain();
        break;
    }
  }
  return style::Style().Foreground(style::Color(theme.Foreground)).Render(fitWindow(body));
}

namespace {

std::string place(int padTop, int padLeft, std::string_view block) {
  std::string out(static_cast<std::size_t>(padTop), '\n');
  const std::string blanks(static_cast<std::size_t>(padLeft), ' ');
  for (std::string_view line : SplitLines(block)) {
    out += blanks;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string App::fitWindow(std::string_view body) const {
  // Every screen sizes itself to the window; this only guarantees that no
  // line runs past the right edge and nothing is drawn below the last row.
  std::string out;
  int row = 0;
  for (std::string_view line : SplitLines(body)) {
    if (row == height) break;
    if (row++ > 0) out += '\n';
    out += style::StringWidth(line) > width ? style::Truncate(line, width) : std::string(line);
  }
  return out;
}

std::string placeOverlay(int w, int h, std::string_view top) {
  const int tw = style::Width(top);
  const int th = style::Height(top);
  if (tw >= w || th >= h) return std::string(top);
  return place((h - th) / 2, (w - tw) / 2, top);
}

std::string centerOnBlank(int w, int h, std::string_view content) {
  const int tw = style::Width(content);
  const int th = style::Height(content);
  return place(std::max(0, (h - th) / 2), std::max(0, (w - tw) / 2), content);
}

std::string fitText(std::string_view s, int w) {
  if (style::StringWidth(s) <= w) return std::string(s);
  if (w <= 0) return "";
  return style::Truncate(s, w - 1) + "…";
}

std::string colWidth(std::string_view s, int w) {
  return style::Style().Width(w).Render(s);
}

std::string dropLastChar(std::string_view s) {
  // A stray byte goes on its own, so broken text still empties one key press at a time.
  return std::string(s.substr(0, LastRuneStart(s)));
}

}  // namespace corvale::ui
