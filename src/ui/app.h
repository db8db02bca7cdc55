// The application model: one plain value driven by the terminal framework's
// update/view loop. Every handler takes the model and returns the model to
// keep plus an optional command; every view is a pure function of the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfg/config.h"
#include "client/client.h"
#include "theme/theme.h"
#include "tui/tui.h"
#include "ui/client_handle.h"
#include "ui/run.h"

namespace corvale::ui {

enum screen : int { screenSplash = 0, screenSetup = 1, screenMain = 2 };
enum modal : int { modalNone = 0, modalPresets = 1, modalCustom = 2, modalConfirm = 3 };
enum addField : int {
  addProto = 0,
  addPublicPort = 1,
  addLocalHost = 2,
  addLocalPort = 3,
  addLabel = 4,
  addProxy = 5,
  addSubmit = 6
};

struct setupState {
  std::string join;
  std::string err;
};

struct mainState {
  int cursor = 0;
  // First tunnel row shown when the list is longer than its box.
  int top = 0;
};

struct addState {
  int preset = 0;
  addField field = addProto;
  bool protoTcp = true;
  std::string publicPort;
  std::string localHost = "127.0.0.1";
  std::string localPort;
  std::string err;
  std::string label{};  // shown on the tunnel's row
  client::ProxyHeader proxy = client::ProxyHeader::Off;
};

// A relay and secret taken from a join string.
struct joinedRelay {
  std::string relay;
  std::string secret;
  std::string relayKey{};  // cv1s: the pinned relay key; empty for cv1
};

struct confirmState {
  std::uint32_t tid = 0;
};

// The refresh tick; only its type matters.
struct tickMsg {
  std::chrono::system_clock::time_point at;
};

inline constexpr std::chrono::milliseconds kTickInterval{200};

// The form's defaults.
addState newAdd();

// A handler's answer: the model to keep and a command (nullptr for none).
struct App;
using Step = std::pair<App, tui::Cmd>;

struct App {
  int width = 100;
  int height = 30;
  theme::Theme theme = theme::List[0];
  int themeIdx = 0;
  ui::screen screen = screenSplash;
  ui::modal modal = modalNone;
  setupState setup;
  mainState main;
  addState add = newAdd();
  confirmState confirm;
  std::shared_ptr<ClientHandle> client;
  std::function<void()> cancel;
  client::Snapshot snapshot;
  // A join string entered after a refusal, saved once the relay accepts it,
  // so a wrong one never replaces the saved relay.
  std::optional<joinedRelay> saveOnConnect;
  // Saved tunnels not yet asked for again; asked for once connected.
  std::vector<cfg::SavedTunnel> restore;
  std::size_t restoreAsked = 0;  // asked for so far
  bool restored = true;          // every one asked for is in the list
  // The tunnel list as the config file holds it, as far as this run knows.
  std::vector<cfg::SavedTunnel> savedTunnels;

  // The loop's three entry points.
  tui::Cmd Init() const;
  Step Update(const tui::Msg& msg) const;
  std::string View() const;
  // The drawing cut to the window, as a last guard.
  std::string fitWindow(std::string_view body) const;

  theme::Styles styles() const { return theme.Styles(); }
  int contentWidth() const;
  App cycleTheme(int delta) const;
  App startWith(const std::string& relay, const std::string& secret,
                const std::string& relayKey = "") const;
  // startWith on an already created client (the seam tests use).
  App startWithClient(std::shared_ptr<ClientHandle> c) const;
  // The tunnels saved for this relay are asked for again; with any, the
  // game picker stays closed.
  App withSavedTunnels(std::vector<cfg::SavedTunnel> saved) const;
  // On each tick: asks for the saved tunnels once connected, then keeps the
  // file's list equal to the screen's (written only when it changes).
  App syncSavedTunnels() const;

  // Main screen.
  Step updateMain(const tui::KeyMsg& key) const;
  std::string viewMain() const;
  std::string renderHeader() const;
  std::string renderTunnels() const;
  std::string renderLogs() const;
  // The main screen's layout in rows, from the window height.
  int headerRows() const;
  int lowerRows() const;
  int tunnelBoxRows() const;
  int visibleTunnels() const;
  int listTop() const;
  int logLines() const;
  std::string formatPublic(const client::Tunnel& t) const;
  // Puts the public address of the tunnel at `row` on the clipboard, and
  // says so in the log.
  tui::Cmd copyAddress(int row) const;

  // Dialogs.
  Step updateModal(const tui::KeyMsg& key) const;
  std::string overlayModal() const;
  Step updatePresets(const tui::KeyMsg& key) const;
  std::string viewPresets() const;
  Step updateAdd(const tui::KeyMsg& key) const;
  App submitAdd() const;
  std::string viewAdd() const;
  Step updateConfirm(const tui::KeyMsg& key) const;
  std::string viewConfirm() const;
  // The tunnel to delete as the list shows it.
  std::string confirmSubject() const;

  // Setup screen.
  Step updateSetup(const tui::KeyMsg& key) const;
  App startConnectFromJoin() const;
  std::string viewSetup() const;

  // Splash screen.
  Step updateSplash(const tui::KeyMsg& key) const;
  std::string viewSplash() const;
  std::string renderThemePicker(int padV = 1) const;
};

// The snapshot with every text made safe for the terminal.
client::Snapshot cleanSnapshot(client::Snapshot s);

// The model with its initial values.
App New();

// The model Run starts with: the named theme, and the client started when a
// relay is known.
App FromOptions(const RunOptions& opts);

// A one-shot 200 ms timer, started now, delivering one tickMsg.
tui::Cmd tickCmd();

// Layout helpers.
std::string placeOverlay(int w, int h, std::string_view top);
std::string centerOnBlank(int w, int h, std::string_view content);
std::string colWidth(std::string_view s, int w);
// The text cut to at most `w` columns, an ellipsis marking the cut.
std::string fitText(std::string_view s, int w);

// Text helpers of the main screen.
std::string humanBytes(std::uint64_t n);
std::string truncate(std::string_view s, std::size_t n);
std::string formatLocal(std::string_view addr);
std::string renderSwatch(const theme::Theme& t);

// The nine rows of the splash banner, joined by line feeds.
std::string_view banner();

// The text without its last character (a whole UTF-8 sequence), or unchanged
// when empty.
std::string dropLastChar(std::string_view s);

}  // namespace corvale::ui
