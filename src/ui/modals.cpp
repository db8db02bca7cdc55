// The three dialogs of the main screen and their dispatch: the game preset
// picker, the custom tunnel form and the delete confirmation.
#include <cstdint>
#include <vector>

#include "cfg/text.h"
#include "common/text.h"
#include "games/games.h"
#include "net/address.h"
#include "style/style.h"
#include "ui/app.h"

namespace corvale::ui {

// Each handler returns a changed copy of the App in the Step. A modal value with no handler, such
// as modalNone, returns the state unchanged and with no command.
Step App::updateModal(const tui::KeyMsg& key) const {
  switch (modal) {
    case modalPresets:
      return updatePresets(key);
    case modalCustom:
      return updateAdd(key);
    case modalConfirm:
      return updateConfirm(key);
    default:
      return {*this, nullptr};
  }
}

// With no modal open, top stays empty and placeOverlay still gets the window size and that empty
// string.
std::string App::overlayModal() const {
  std::string top;
  switch (modal) {
    case modalPresets:
      top = viewPresets();
      break;
    case modalCustom:
      top = viewAdd();
      break;
    case modalConfirm:
      top = viewConfirm();
      break;
    default:
      break;
  }
  return placeOverlay(width, height, top);
}

// ---- game preset picker ----

Step App::updatePresets(const tui::KeyMsg& key) const {
  // Works on a copy, because the method is const; the returned Step carries the new state.
  App m = *this;
  const std::vector<games::Preset> presets = games::All();
  const int count = static_cast<int>(presets.size());
  const std::string name = key.name();
  // Up and down clamp rather than wrap. With 5 presets, down on index 4 leaves it at 4, and up on
  // index 0 leaves it at 0.
  if (name == "up" || name == "k") {
    if (m.add.preset > 0) --m.add.preset;
  } else if (name == "down" || name == "j") {
    if (m.add.preset + 1 < count) ++m.add.preset;
  } else if (name == "enter") {
    // Without a client, or with an index out of range, nothing is sent, but the picker still
    // closes below.
    if (m.client && m.add.preset >= 0 && m.add.preset < count) {
      for (const games::PortSpec& p : presets[static_cast<std::size_t>(m.add.preset)].Ports) {
        const games::Preset& game = presets[static_cast<std::size_t>(m.add.preset)];
        m.client->Send(client::CmdAddTunnel{p.Proto, p.PublicPort,
                                            "127.0.0.1:" + std::to_string(p.LocalPort), game.Name,
                                            client::ProxyHeader::Off});
      }
    }
    m.modal = modalNone;
  } else if (name == "esc") {
    m.modal = modalNone;
  }
  return {m, nullptr};
}

std::string App::viewPresets() const {
  const theme::Styles s = styles();
  const std::vector<games::Preset> presets = games::All();
  const style::Style plain = style::Style().Foreground(style::Color(theme.Foreground));
  std::string body = s.BoxTitle.Render("pick a game") + "\n";
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const bool here = static_cast<int>(i) == add.preset;
    std::string name = presets[i].Name;
    // Names shorter than 22 bytes are padded so the notes start in one column; longer names keep
    // their length and push their note right. size() counts bytes, not screen cells.
    if (name.size() < 22) name.append(22 - name.size(), ' ');
    body += "\n";
    body += here ? s.Accent.Render(" ▸ ") : std::string("   ");
    body += (here ? s.Selected : plain).Render(name);
    body += "  ";
    body += s.Subtle.Render(presets[i].Note);
  }
  body += "\n\n" + s.Subtle.Render("↑/↓  pick    enter  add tunnels    esc  cancel");
  return s.Box.BorderForeground(style::Color(theme.Accent)).Padding(1, 3).Render(body);
}

// ---- custom tunnel form ----

namespace {

// Returns a pointer into the given addState for the four text fields. Every other field gets
// nullptr, so backspace and typed runes change nothing while it is focused.
std::string* focusedText(addState& a) {
  switch (a.field) {
    case addPublicPort:
      return &a.publicPort;
    case addLocalHost:
      return &a.localHost;
    case addLocalPort:
      return &a.localPort;
    case addLabel:
      return &a.label;
    default:
      return nullptr;
  }
}

// Cycles over the values 0 through addSubmit. The second "+ n) % n" undoes C++'s negative
// remainder: from field 0 with delta -1, (-1 % n + n) % n gives n-1, so shift+tab on the first
// field lands on submit.
addField stepField(addField f, int delta) {
  constexpr int n = addSubmit + 1;
  return static_cast<addField>(((static_cast<int>(f) + delta) % n + n) % n);
}

// Cycles over three values. The +3 keeps the sum non-negative for delta -1: from 0, (0 - 1 + 3) %
// 3 = 2.
client::ProxyHeader nextProxy(client::ProxyHeader h, int delta) {
  return static_cast<client::ProxyHeader>((static_cast<int>(h) + delta + 3) % 3);
}

}  // namespace

Step App::updateAdd(const tui::KeyMsg& key) const {
  App m = *this;
  const std::string name = key.name();
  if (name == "tab" || name == "down") {
    m.add.field = stepField(m.add.field, +1);
  } else if (name == "shift+tab" || name == "up") {
    m.add.field = stepField(m.add.field, -1);
  } else if (name == " " && m.add.field == addLabel) {
    m.add.label += ' ';  // a name may have words; ports and hosts never do
  } else if (name == "left" || name == "right" || name == " ") {
    // On the protocol field, left, right and space all flip tcp/udp. On text fields these keys do
    // nothing, since text is only ever appended at the end.
    if (m.add.field == addProto) m.add.protoTcp = !m.add.protoTcp;
    // The header is for TCP streams only; a UDP tunnel keeps it off.
    if (m.add.field == addProxy && m.add.protoTcp)
      m.add.proxy = nextProxy(m.add.proxy, name == "left" ? -1 : +1);
  } else if (name == "enter") {
    // Enter submits from local port or any field after it in the enum; from earlier fields it
    // moves on to the next field instead.
    if (m.add.field >= addLocalPort) return {m.submitAdd(), nullptr};
    m.add.field = stepField(m.add.field, +1);
  } else if (name == "backspace") {
    if (std::string* text = focusedText(m.add)) *text = dropLastChar(*text);
  } else if (name == "esc") {
    m.modal = modalNone;
  } else if (key.HasRunes()) {
    // Typed text is stored as entered; the checks on ports and hosts happen only in submitAdd.
    if (std::string* text = focusedText(m.add)) *text += key.runes;
  }
  return {m, nullptr};
}

// On any check failing, it sets add.err and returns with the modal still open and nothing sent.
App App::submitAdd() const {
  App m = *this;
  // A blank public port stays 0, which the error text calls auto.
  const std::string_view pub = cfg::TrimSpace(add.publicPort);
  std::uint16_t publicPort = 0;
  if (!pub.empty()) {
    const auto p = net::ParsePort(pub);
    if (!p) {
      m.add.err = "public port must be 0-65535 (or blank for auto)";
      return m;
    }
    publicPort = *p;
  }
  std::string host(cfg::TrimSpace(add.localHost));
  if (host.empty()) host = "127.0.0.1";
  const auto local = net::ParsePort(cfg::TrimSpace(add.localPort));
  // The local port must parse and be non-zero, while a public port of 0 is allowed. For example,
  // "0" here gives the error.
  if (!local || *local == 0) {
    m.add.err = "local port required (1-65535)";
    return m;
  }
  // A bare IPv6 address needs brackets before a port can follow it.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  // Without a client the form still closes, with nothing sent.
  if (m.client) {
    // The wire names are "Tcp" and "Udp", and the label is trimmed. A UDP tunnel always sends Off,
    // even if the proxy field was set while TCP was chosen. Host "::1" with port "25565" becomes
    // "[::1]:25565".
    m.client->Send(client::CmdAddTunnel{add.protoTcp ? "Tcp" : "Udp", publicPort,
                                        host + ":" + std::to_string(*local),
                                        std::string(cfg::TrimSpace(add.label)),
                                        add.protoTcp ? add.proxy : client::ProxyHeader::Off});
  }
  m.modal = modalNone;
  return m;
}

namespace {

// Renders the label above a 36-cell input box. When focused, the label and box use the accent and
// focus styles, and a cursor bar follows the text.
std::string field(const theme::Styles& s, std::string_view label, std::string_view value,
                  bool focused) {
  // What was typed or pasted is echoed, never interpreted.
  const std::string text = Sanitize(value) + (focused ? s.Accent.Render("▍") : std::string());
  return (focused ? s.Accent : s.Subtle).Render(label) + "\n" +
         (focused ? s.InputFocus : s.InputField).Width(36).Render(text);
}

}  // namespace

std::string App::viewAdd() const {
  const theme::Styles s = styles();
  const std::string proto = (add.field == addProto ? s.Accent : s.Subtle).Render("protocol") +
                            s.Subtle.Render(" (←/→ or space)") + "\n" +
                            s.InputFocus.Width(36).Render(add.protoTcp ? "tcp" : "udp");
  // One line, so the form still fits 24 rows.
  const std::string proxy =
      (add.field == addProxy ? s.Accent : s.Subtle).Render("PROXY header") +
      s.Subtle.Render(" (←/→)") + "  " +
      (add.field == addProxy ? s.Accent : s.Subtle)
          .Render(add.protoTcp ? std::string(client::String(add.proxy)) : "off (tcp only)");
  // The button is drawn with Selected only while the submit field is focused.
  const std::string button =
      (add.field == addSubmit ? s.Selected : s.InputField).Padding(0, 2).Render("  add  ");
  const std::string err = add.err.empty() ? std::string() : s.Error.Render(add.err);
  // draw(true) separates rows with blank lines and adds vertical padding of 1; draw(false) uses
  // single line breaks and no vertical padding.
  const auto draw = [&](bool roomy) {
    // In a short window the blank lines between fields go first, so the
    // error line and the key help stay on screen.
    const std::string gap = roomy ? "\n\n" : "\n";
    const std::string body =
        s.BoxTitle.Render("custom tunnel") + gap + proto + gap +
        field(s, "public port  (leave blank for auto)", add.publicPort,
              add.field == addPublicPort) +
        gap + field(s, "local host", add.localHost, add.field == addLocalHost) + gap +
        field(s, "local port", add.localPort, add.field == addLocalPort) + gap +
        field(s, "label  (shown on the tunnel's row)", add.label, add.field == addLabel) + gap +
        proxy + "\n\n" + button + gap + err + gap +
        s.Subtle.Render("tab/shift-tab  field   enter  add   esc  cancel");
    return s.Box.BorderForeground(style::Color(theme.Accent))
        .Padding(roomy ? 1 : 0, 3)
        .Render(body);
  };
  const std::string roomy = draw(true);
  // The roomy form is kept only if it is strictly shorter than the window. Otherwise the compact
  // one is returned, even if it too is taller.
  return style::Height(roomy) < height ? roomy : draw(false);
}

// ---- delete confirmation ----

Step App::updateConfirm(const tui::KeyMsg& key) const {
  App m = *this;
  const std::string name = key.name();
  // y or enter removes the tunnel in confirm.tid and closes. Any key other than y, enter, n or esc
  // leaves the dialog open.
  if (name == "y" || name == "enter") {
    if (m.client) m.client->Send(client::CmdRemoveTunnel{confirm.tid});
    m.modal = modalNone;
  } else if (name == "n" || name == "esc") {
    m.modal = modalNone;
  }
  return {m, nullptr};
}

// Looks the tunnel up by id in the latest snapshot. If it is no longer listed, the text falls back
// to "tunnel id" and the number.
std::string App::confirmSubject() const {
  for (const client::Tunnel& t : snapshot.Tunnels) {
    if (t.Tid != confirm.tid) continue;
    // The tunnel as its row shows it: public address (when it has one) and
    // local address.
    std::string pub = "—";
    // A public address appears only for an open tunnel with a non-empty Bound; otherwise the dash
    // stays. A missing RelayHost shows as "<relay>".
    if (t.State == client::TunnelOpen && !t.Bound.empty()) {
      pub = (snapshot.RelayHost.empty() ? "<relay>" : snapshot.RelayHost) + ":" +
            std::to_string(t.PublicPort);
    }
    return t.Proto + " " + pub + " → " + t.LocalAddr;
  }
  return "tunnel id " + std::to_string(confirm.tid);
}

std::string App::viewConfirm() const {
  const theme::Styles s = styles();
  // fitText cuts the subject to width - 10 cells, so the bordered, padded box stays within the
  // window.
  const std::string body = style::JoinVertical(
      style::Center, s.BoxTitle.Render("delete tunnel?"), std::string(),
      s.Subtle.Render(fitText(confirmSubject() + " will be closed", width - 10)), std::string(),
      s.Subtle.Render("y  yes      n / esc  cancel"));
  return s.Box.BorderForeground(style::Color(theme.Error)).Padding(1, 3).Render(body);
}

}  // namespace corvale::ui
