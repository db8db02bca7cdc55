#include "tui/msg.h"

#include "common/base64.h"

namespace corvale::tui {

Cmd Quit() {
  return detail::ConstCmd{QuitMsg{}};
}
Cmd EnterAltScreen() {
  return detail::ConstCmd{EnterAltScreenMsg{}};
}

Cmd WriteRaw(std::string bytes) {
  return detail::ConstCmd{RawWriteMsg{std::move(bytes)}};
}

Cmd SetClipboard(std::string_view text) {
  // "c": the clipboard selection; BEL ends the string on every terminal that
  // knows the sequence.
  return WriteRaw("\x1b]52;c;" + EncodeBase64(text) + "\a");
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return nullptr;
  if (kept.size() == 1) return kept.front();
  return detail::ConstCmd{BatchMsg{std::move(kept)}};
}

Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::system_clock::time_point)> fn) {
  // The deadline is fixed here, when the timer is asked for.
  return detail::ConstCmd{TickRequestMsg{std::chrono::steady_clock::now() + d, std::move(fn)}};
}

}  // namespace corvale::tui
