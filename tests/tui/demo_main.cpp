// A tiny program on the terminal framework: a bordered, coloured box that
// counts with the arrow keys and shows the last key's name. The end-to-end
// test drives it in tmux; it is also a handy manual check.
#include <cstdio>
#include <string>

#include "style/style.h"
#include "tui/tui.h"

namespace {

using corvale::tui::Cmd;
using corvale::tui::KeyMsg;
using corvale::tui::KeyType;
using corvale::tui::Msg;

struct Demo {
  int count = 0;
  int width = 0, height = 0;
  std::string last = "none";

  Cmd Init() const { return corvale::tui::EnterAltScreen(); }

  std::pair<Demo, Cmd> Update(const Msg& msg) const {
    Demo m = *this;
    if (auto* k = msg.As<KeyMsg>()) {
      m.last = k->name();
      if (k->type == KeyType::CtrlC || k->name() == "q") return {m, corvale::tui::Quit()};
      if (k->name() == "up" || k->name() == "k") ++m.count;
      if (k->name() == "down" || k->name() == "j") --m.count;
    } else if (auto* s = msg.As<corvale::tui::WindowSizeMsg>()) {
      m.width = s->width;
      m.height = s->height;
    }
    return {m, nullptr};
  }

  std::string View() const {
    namespace st = corvale::style;
    std::string body = st::Style().Bold().Foreground("#89b4fa").Render("tui demo") + "\n\n" +
                       "count: " + std::to_string(count) + "\n" + "last: " + last + "\n" +
                       "size: " + std::to_string(width) + "x" + std::to_string(height) + "\n\n" +
                       st::Style().Foreground("#6c7086").Render("up/down  count    q  quit");
    return st::Style()
        .Border(st::BorderKind::Rounded)
        .BorderForeground("#f38ba8")
        .Padding(1, 2)
        .Width(40)
        .Render(body);
  }
};

}  // namespace

int main() {
  corvale::tui::Options o;
  o.altScreen = true;
  o.mouseCellMotion = true;
  o.runeWidth = corvale::style::RuneWidth;
  corvale::tui::Program<Demo> p(Demo{}, o);
  auto r = p.Run();
  if (!r) {
    std::fprintf(stderr, "demo: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("demo ended at count %d\n", r->count);
  return 0;
}
