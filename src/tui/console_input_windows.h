// The console's input records as the bytes a VT terminal sends.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <string>

namespace corvale::tui {

// Turns console input records into the bytes a VT terminal sends, so that one
// key decoder serves every platform. Characters that a console with VT input
// already encoded are passed on as UTF-8; key presses (older consoles, wine,
// and chords that ConPTY parsed back into keys) are translated from their
// virtual key codes and modifier state; mouse records become SGR reports.
class ConsoleInputTranslator {
 public:
  // Appends the bytes for one record to `out`; true when the record reports
  // a change of the window's size.
  bool Feed(const INPUT_RECORD& rec, std::string& out);

 private:
  void Key(const KEY_EVENT_RECORD& k, std::string& out);
  void Mouse(const MOUSE_EVENT_RECORD& m, std::string& out);
  void Unit(wchar_t unit, std::string& out);

  wchar_t high_surrogate_ = 0;
  DWORD buttons_ = 0;  // buttons held at the previous mouse record
};

}  // namespace corvale::tui
