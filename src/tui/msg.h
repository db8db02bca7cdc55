// Messages and commands of the model/update/view loop.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tui/key.h"

namespace corvale::tui {

// A message: any copyable value. The framework's own are KeyMsg, MouseMsg,
// WindowSizeMsg and QuitMsg; an application posts or returns its own types.
class Msg {
 public:
  Msg() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Msg>) Msg(T&& value) : v_(std::forward<T>(value)) {}

  // The message as T, or nullptr when it is of another type.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  // An empty message is "nothing": a command returning it delivers nothing.
  bool empty() const { return !v_.has_value(); }

 private:
  std::any v_;
};

enum class MouseButton {
  None,
  Left,
  Middle,
  Right,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight,
  Backward,
  Forward
};
enum class MouseAction { Press, Release, Motion };

// A mouse event (SGR reporting). x and y are 0-based cells from the top left.
struct MouseMsg {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::None;
  MouseAction action = MouseAction::Press;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool operator==(const MouseMsg&) const = default;
};

// The terminal's size in cells; sent once at start and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// Ends the program loop.
struct QuitMsg {};

// A command: a function that produces one message. The framework runs it off
// the loop thread (so it may block) and delivers its message to Update. An
// empty function is "no command"; a command returning an empty Msg delivers
// nothing.
using Cmd = std::function<Msg()>;

// Several commands at once; what Batch's command delivers. The framework runs
// each of them (concurrently, no order among them).
struct BatchMsg {
  std::vector<Cmd> cmds;
};

// Asks the framework to switch to the alternate screen.
struct EnterAltScreenMsg {};

// A one-shot timer request; what Tick's command delivers. The framework keeps
// the timer itself (no thread per timer) and at `deadline` delivers fn(now).
struct TickRequestMsg {
  std::chrono::steady_clock::time_point deadline;
  std::function<Msg(std::chrono::system_clock::time_point)> fn;
};

// Bytes for the terminal itself rather than the drawing (a control string
// such as a clipboard request); what WriteRaw's command delivers. They go out
// as given, ahead of the next frame, and must not move the cursor.
struct RawWriteMsg {
  std::string bytes;
};

namespace detail {
// A command that only hands back a fixed message. The loop recognises it and
// handles the message in place instead of sending it through a worker thread.
struct ConstCmd {
  Msg msg;
  Msg operator()() const { return msg; }
};
}  // namespace detail

// The command that ends the loop.
Cmd Quit();
// The command that switches to the alternate screen (no-op when already there).
Cmd EnterAltScreen();
// Runs the given commands together; empty ones are skipped. Returns no
// command when none is left, the command itself when one is left.
Cmd Batch(std::vector<Cmd> cmds);
template <class... C>
Cmd Batch(C&&... cmds) {
  return Batch(std::vector<Cmd>{Cmd(std::forward<C>(cmds))...});
}
// Writes the bytes to the terminal unchanged, before the next frame.
Cmd WriteRaw(std::string bytes);
// Puts the text on the system clipboard through the terminal (OSC 52, which
// most terminal emulators honour; others ignore it).
Cmd SetClipboard(std::string_view text);
// A one-shot timer started now (when Tick is called, not when the command
// runs): after `d` the loop delivers fn(time it fired).
Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::system_clock::time_point)> fn);

}  // namespace corvale::tui
