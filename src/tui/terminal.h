// The platform seam: everything the loop needs from a terminal. One
// implementation per platform (terminal_posix.cpp, terminal_windows.cpp);
// tests may supply their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvale::tui {

struct TermSize {
  int width = 0;
  int height = 0;
};

// What Wait saw; several may be set at once.
enum WaitEvent : unsigned {
  kWaitNone = 0,
  kWaitInput = 1,   // Read has bytes
  kWaitResize = 2,  // the window size changed
  kWaitWake = 4,    // Wake was called
  kWaitSignal = 8,  // a termination request (SIGTERM, SIGHUP, SIGINT, console close)
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Raw mode (no echo, no line editing, no signal keys, bytes as typed),
  // remembering the previous state. `restore` is written to the output if the
  // process dies abnormally (fatal signal) before Close.
  virtual Status Open(std::string_view restore) = 0;
  // Back to the state before Open; safe to call twice or without Open.
  virtual void Close() = 0;

  virtual Result<TermSize> Size() = 0;

  // Blocks until at least one event or until timeout_ms passes (-1: no limit).
  // Returns a mask of WaitEvent; kWaitNone on timeout.
  virtual unsigned Wait(int timeout_ms) = 0;
  // The input bytes available now, without blocking; empty when none.
  // An error means the input is gone (closed or failed).
  virtual Result<std::string> Read() = 0;
  virtual Status Write(std::string_view bytes) = 0;
  // Makes a Wait in progress (or the next one) return kWaitWake. Any thread.
  virtual void Wake() = 0;
  // After Open: whether colour escape sequences show as colours (false on a
  // console that would print them raw); nullopt when the terminal cannot tell.
  virtual std::optional<bool> ShowsColours() const { return std::nullopt; }
};

// The process's own terminal: standard input and output.
std::unique_ptr<Terminal> NewSystemTerminal();

#ifndef _WIN32
// A terminal on the given descriptors (a pty or pipes, e.g. in tests). Raw
// mode is applied only when in_fd is a terminal. Signal handling is installed
// only when handle_signals is true.
std::unique_ptr<Terminal> NewFdTerminal(int in_fd, int out_fd, bool handle_signals = false);
#endif

}  // namespace corvale::tui
