// The Windows console behind the terminal seam, visible to tests.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <memory>
#include <string>

#include "tui/console_input_windows.h"
#include "tui/terminal.h"

namespace corvale::tui {

// A terminal on the given console or pipe handles (tests use pipes and
// consoles of their own). Console modes are changed only on console handles;
// the console control handler is installed only when handle_signals is true.
std::unique_ptr<Terminal> NewHandleTerminal(HANDLE in, HANDLE out, bool handle_signals = false);

}  // namespace corvale::tui
