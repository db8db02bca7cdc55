// Shared pieces of the interface tests: a client stand-in that records what
// the screens send, key helpers and plain-text frames.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "style/color.h"
#include "style/width.h"
#include "tui/tui.h"
#include "ui/app.h"

namespace corvale::ui::testing {

class Recorder final : public ClientHandle {
 public:
  void Send(client::Command cmd) override { sent.push_back(std::move(cmd)); }
  client::Snapshot Snapshot() const override {
    ++snapshots;
    return snap;
  }
  void Log(std::string line) override { logged.push_back(std::move(line)); }

  std::vector<client::Command> sent;
  std::vector<std::string> logged;
  client::Snapshot snap;
  mutable int snapshots = 0;
};

// A key by the name the framework gives it ("enter", "a", "[pasted]").
inline tui::KeyMsg Key(std::string_view name) {
  auto k = tui::KeyFromName(name);
  if (!k) throw std::invalid_argument("unknown key name: " + std::string(name));
  return *k;
}

// The model on the main screen with no dialog open, driven by `rec`.
inline App OnMain(const std::shared_ptr<Recorder>& rec) {
  App m = New().startWithClient(rec);
  m.modal = modalNone;
  return m;
}

// Feeds keys one by one through Update; returns the last step.
inline Step Press(App m, std::initializer_list<std::string_view> names) {
  Step st{m, nullptr};
  for (std::string_view n : names) st = st.first.Update(tui::Msg(Key(n)));
  return st;
}

// Whether a command is the framework's quit command.
inline bool IsQuit(const tui::Cmd& c) {
  return c && c().Is<tui::QuitMsg>();
}

// A frame without its escape sequences, with trailing blanks cut from every
// line, so that tests compare what a reader sees.
inline std::string Plain(std::string_view frame) {
  const std::string s = style::StripAnsi(frame);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

// Draws without colour for the whole test binary.
struct PlainProfile {
  PlainProfile() { style::SetColorProfile(style::Profile::None); }
};
inline const PlainProfile kPlainProfile;

}  // namespace corvale::ui::testing
