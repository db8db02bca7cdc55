// The program loop: runs a model's Init/Update/View on one thread, reads keys,
// mouse and resizes from the terminal and draws each new view.
//
//   struct Counter {
//     int n = 0;
//     tui::Cmd Init() const { return tui::EnterAltScreen(); }
//     std::pair<Counter, tui::Cmd> Update(const tui::Msg& msg) const {
//       Counter m = *this;
//       if (auto* k = msg.As<tui::KeyMsg>()) {
//         if (k->type == tui::KeyType::CtrlC || k->name() == "q") return {m, tui::Quit()};
//         if (k->name() == "up") ++m.n;
//       }
//       return {m, nullptr};
//     }
//     std::string View() const { return "count: " + std::to_string(n); }
//   };
//   tui::Program<Counter> p(Counter{}, {.altScreen = true});
//   auto final_model = p.Run();
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "tui/key.h"
#include "tui/msg.h"

namespace corvale::tui {

class Terminal;  // the platform seam (tui/terminal.h)

// Display width of one code point in cells (0, 1 or 2).
using RuneWidthFn = std::function<int(char32_t)>;

struct Options {
  // Draw on the alternate screen (left again on every way out).
  bool altScreen = false;
  // Mouse reporting in cell-motion mode: presses, releases, and motion while a
  // button is held (modes 1002 + SGR 1006).
  bool mouseCellMotion = false;
  // Pasted text arrives as one pasted key (mode 2004).
  bool bracketedPaste = true;
  // Upper bound on redraws per second.
  int fps = 60;
  // How long a lone ESC waits for the rest of a sequence before it counts as
  // the esc key.
  std::chrono::milliseconds escTimeout{50};
  // Display width of a code point, used to cut lines to the window's width.
  // Empty: every code point but controls takes one cell (DefaultRuneWidth).
  RuneWidthFn runeWidth{};
  // Told once the terminal is open whether it shows colours, when it can tell
  // (see Terminal::ShowsColours); the styling is the application's business.
  std::function<void(bool)> showsColours{};
  // The terminal to run on. Empty: the process's own (standard input/output).
  std::shared_ptr<Terminal> terminal;
};

namespace detail {

struct Handlers {
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> update;
  std::function<std::string()> view;
};

// The loop itself, independent of the model type.
class Engine {
 public:
  explicit Engine(Options opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Run(const Handlers& h);
  void Send(Msg msg);
  std::function<void(Msg)> Poster() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace detail

// What a model offers the loop. The model is a plain value: Update returns the
// model to keep and a command (or nullptr for none).
template <class M>
concept Model = std::copy_constructible<M> && requires(M& m, const Msg& msg) {
  { m.Init() } -> std::convertible_to<Cmd>;
  { m.Update(msg) } -> std::convertible_to<std::pair<M, Cmd>>;
  { m.View() } -> std::convertible_to<std::string>;
};

template <Model M>
class Program {
 public:
  explicit Program(M model, Options opts = {})
      : model_(std::move(model)), engine_(std::move(opts)) {}

  // Runs until a QuitMsg (the Quit command, or Quit() from any thread), a
  // termination signal or an error. The terminal is restored on every way
  // out. Returns the final model, or the error that ended the loop.
  Result<M> Run() {
    detail::Handlers h;
    h.init = [this] { return Cmd(model_.Init()); };
    h.update = [this](const Msg& msg) {
      std::pair<M, Cmd> r = model_.Update(msg);
      model_ = std::move(r.first);
      return std::move(r.second);
    };
    h.view = [this] { return std::string(model_.View()); };
    Status st = engine_.Run(h);
    if (!st) return st.error();
    return model_;
  }

  // Delivers a message to Update; safe from any thread, before or during Run.
  void Send(Msg msg) { engine_.Send(std::move(msg)); }
  // Ends the loop; safe from any thread.
  void Quit() { engine_.Send(QuitMsg{}); }
  // A function that delivers messages like Send and stays safe to call even
  // after the Program is gone (the message is then dropped).
  std::function<void(Msg)> Poster() const { return engine_.Poster(); }

 private:
  M model_;
  detail::Engine engine_;
};

// Error kinds of Run.
inline constexpr std::string_view kErrSignal = "tui.signal";  // ended by SIGTERM/SIGHUP/SIGINT
inline constexpr std::string_view kErrTerminal =
    "tui.terminal";  // terminal could not be set up or read

}  // namespace corvale::tui
