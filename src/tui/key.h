// Key messages: what a key press (or a bracketed paste) decodes to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvale::tui {

// The kind of key. Printable characters are Runes (space has a type of its
// own); control keys have one type each so that, for example, ctrl+c can be
// recognised without looking at the name.
enum class KeyType {
  Runes,  // printable character(s); also pasted text
  Space,
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  CtrlAt,  // ctrl+@ (NUL)
  CtrlA,
  CtrlB,
  CtrlC,
  CtrlD,
  CtrlE,
  CtrlF,
  CtrlG,
  CtrlH,
  CtrlI,
  CtrlJ,
  CtrlK,
  CtrlL,
  CtrlM,
  CtrlN,
  CtrlO,
  CtrlP,
  CtrlQ,
  CtrlR,
  CtrlS,
  CtrlT,
  CtrlU,
  CtrlV,
  CtrlW,
  CtrlX,
  CtrlY,
  CtrlZ,
  CtrlBackslash,     // ctrl+\   (0x1c)
  CtrlCloseBracket,  // ctrl+]   (0x1d)
  CtrlCaret,         // ctrl+^   (0x1e)
  CtrlUnderscore,    // ctrl+_   (0x1f)
};

// One key press, or one bracketed paste.
//
// Names (what name() returns):
//   printable character   the character itself: "a", "Q", "é", "中"; space is " "
//   special keys          "enter", "tab", "shift+tab", "backspace", "delete", "insert", "esc",
//                         "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
//                         "f1".."f12"
//   control letters       "ctrl+a".."ctrl+z", "ctrl+@", "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"
//                         (ctrl+i, ctrl+m/ctrl+j and ctrl+h arrive as "tab", "enter", "backspace")
//   modified arrows etc.  "ctrl+up", "shift+home", "ctrl+shift+left", ...
//   Alt held (ESC-prefix) "alt+" before any of the above: "alt+a", "alt+enter"
//   pasted text           the text in square brackets: "[hello]"; paste is set, and
//                         runes holds the text itself
struct KeyMsg {
  KeyType type = KeyType::Runes;
  // The characters the key carries, UTF-8: the typed character for Runes and
  // Space (also with alt), the pasted text for a paste, empty for other keys.
  std::string runes;
  bool alt = false;
  bool paste = false;
  // Extra modifiers reported by the terminal for special keys (arrows, home, ...).
  bool ctrl = false;
  bool shift = false;

  std::string name() const;
  // True when the key carries characters (typed or pasted).
  bool HasRunes() const { return !runes.empty(); }

  // Convenience constructors, mainly for tests.
  static KeyMsg Of(KeyType t);             // a special key, e.g. Of(KeyType::Enter)
  static KeyMsg Char(std::string_view s);  // a typed character ("a", " " gives Space)
  static KeyMsg Paste(std::string_view text);
  bool operator==(const KeyMsg&) const = default;
};

// The key that name() would call `name`, or none for an unknown name.
// "alt+x" sets alt, "[text]" gives a paste, one character gives Runes/Space.
std::optional<KeyMsg> KeyFromName(std::string_view name);

}  // namespace corvale::tui
