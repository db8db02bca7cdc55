// The setup screen: paste the relay's join string, save it, connect.
#include "cfg/config.h"
#include "cfg/join.h"
#include "cfg/text.h"
#include "common/text.h"
#include "style/style.h"
#include "ui/app.h"

namespace corvale::ui {

Step App::updateSetup(const tui::KeyMsg& key) const {
  App m = *this;
  const std::string name = key.name();
  if (name == "enter") return {m.startConnectFromJoin(), nullptr};
  if (name == "esc") {
    // Reached from a refused session, esc goes back to where the user was.
    m.screen = m.client ? screenMain : screenSplash;
  } else if (name == "ctrl+u") {
    m.setup.join.clear();
  } else if (name == "backspace") {
    m.setup.join = dropLastChar(m.setup.join);
  } else if (key.HasRunes()) {
    m.setup.join += key.runes;
  }
  return {m, nullptr};
}

App App::startConnectFromJoin() const {
  App m = *this;
  const std::string_view text = cfg::TrimSpace(setup.join);
  if (text.empty()) {
    m.setup.err = "paste the join string from the relay";
    return m;
  }
  auto join = cfg::ParseJoin(text);
  if (!join) {
    m.setup.err = join.error().text();
    return m;
  }
  if (m.client) {
    // A refused session is replaced; its join string is saved only once the
    // relay accepts it, so a mistyped one never overwrites a working config.
    if (m.cancel) m.cancel();
    m.saveOnConnect = joinedRelay{join->relay, join->secret, join->relayKey};
    return m.startWith(join->relay, join->secret, join->relayKey);
  }
  // A config that cannot be written must not keep the user from connecting.
  (void)cfg::Save(cfg::Config{join->relay, join->secret, std::string(theme.Name), join->relayKey});
  return m.startWith(join->relay, join->secret, join->relayKey);
}

namespace {
constexpr int kInput = 64;
}  // namespace

std::string App::viewSetup() const {
  const theme::Styles s = styles();
  const std::string input =
      s.InputFocus.Width(kInput).Render(Sanitize(cfg::Mask(setup.join)) + s.Accent.Render("▍"));
  const std::string help = s.Subtle.Render("paste the join string the relay printed at startup");
  const std::string example =
      s.Subtle.Render("e.g.  ") + s.Accent2.Render("cv1://wxyz-9876@1.2.3.4:7777");
  const std::string keys = s.Subtle.Render("enter  connect    ctrl+u  clear    esc  back");
  // A long parser message wraps at the input's width rather than widening the
  // panel past the window: its end names what is wrong, so it is not cut.
  const std::string err = setup.err.empty()
                              ? std::string()
                              : s.Error.Width(kInput).Render(Sanitize(cfg::Mask(setup.err)));
  const std::string title = s.Title.Render("paste join string");

  const std::string panel =
      s.Box.BorderForeground(style::Color(theme.Accent))
          .Padding(1, 3)
          .Render(style::JoinVertical(style::Left, title, help, std::string(), input, std::string(),
                                      example, std::string(), err));
  return centerOnBlank(width, height,
                       style::JoinVertical(style::Center, panel, std::string(), keys));
}

}  // namespace corvale::ui
