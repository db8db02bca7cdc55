// Console input records turned into the bytes a VT terminal would send.
#include "tui/console_input_windows.h"

#include <algorithm>

#include "common/text.h"

namespace corvale::tui {
namespace {

// xterm's modifier parameter: 1 + shift + 2*alt + 4*ctrl.
int ModifierParam(bool shift, bool alt, bool ctrl) {
  return 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
}

// The VT sequence of a key that has no character, or "" for none we know.
std::string SpecialKey(WORD vk, int mod) {
  char letter = 0;
  int tilde = 0;
  switch (vk) {
    case VK_UP:
      letter = 'A';
      break;
    case VK_DOWN:
      letter = 'B';
      break;
    case VK_RIGHT:
      letter = 'C';
      break;
    case VK_LEFT:
      letter = 'D';
      break;
    case VK_HOME:
      letter = 'H';
      break;
    case VK_END:
      letter = 'F';
      break;
    case VK_F1:
      letter = 'P';
      break;
    case VK_F2:
      letter = 'Q';
      break;
    case VK_F3:
      letter = 'R';
      break;
    case VK_F4:
      letter = 'S';
      break;
    case VK_INSERT:
      tilde = 2;
      break;
    case VK_DELETE:
      tilde = 3;
      break;
    case VK_PRIOR:
      tilde = 5;
      break;
    case VK_NEXT:
      tilde = 6;
      break;
    case VK_F5:
      tilde = 15;
      break;
    case VK_F6:
      tilde = 17;
      break;
    case VK_F7:
      tilde = 18;
      break;
    case VK_F8:
      tilde = 19;
      break;
    case VK_F9:
      tilde = 20;
      break;
    case VK_F10:
      tilde = 21;
      break;
    case VK_F11:
      tilde = 23;
      break;
    case VK_F12:
      tilde = 24;
      break;
    default:
      return {};
  }
  // Appended piece by piece: gcc 12 warns falsely about operator+ chains here.
  std::string s = "\x1b";
  bool ss3 = vk >= VK_F1 && vk <= VK_F4 && mod == 1;
  s += ss3 ? 'O' : '[';
  if (tilde != 0) {
    s += std::to_string(tilde);
  } else if (mod > 1) {
    s += '1';
  }
  if (mod > 1) {
    s += ';';
    s += std::to_string(mod);
  }
  s += tilde != 0 ? '~' : letter;
  return s;
}

}  // namespace

bool ConsoleInputTranslator::Feed(const INPUT_RECORD& rec, std::string& out) {
  switch (rec.EventType) {
    case KEY_EVENT:
      Key(rec.Event.KeyEvent, out);
      return false;
    case MOUSE_EVENT:
      Mouse(rec.Event.MouseEvent, out);
      return false;
    case WINDOW_BUFFER_SIZE_EVENT:
      return true;
    default:
      return false;  // focus and menu events
  }
}

void ConsoleInputTranslator::Unit(wchar_t unit, std::string& out) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_surrogate_ = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (high_surrogate_ != 0) {
      char32_t cp =
          0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00);
      AppendRune(out, cp);
    }
    high_surrogate_ = 0;
    return;
  }
  high_surrogate_ = 0;
  AppendRune(out, unit);
}

void ConsoleInputTranslator::Key(const KEY_EVENT_RECORD& k, std::string& out) {
  wchar_t ch = k.uChar.UnicodeChar;
  if (!k.bKeyDown) {
    // A character composed with Alt and the numeric keypad arrives when Alt
    // is released.
    if (k.wVirtualKeyCode == VK_MENU && ch != 0) Unit(ch, out);
    return;
  }
  int repeat = std::max<int>(1, k.wRepeatCount);
  // A console with VT input on hands over its sequences as characters of
  // records without a key code. Everything else is a key press, also when VT
  // input is on: consoles (and ConPTY, which parses the terminal's input into
  // key records) may still report Alt chords, arrows and the like that way.
  if (k.wVirtualKeyCode == 0 && ch != 0) {
    for (int i = 0; i < repeat; ++i) Unit(ch, out);
    return;
  }

  DWORD state = k.dwControlKeyState;
  bool shift = state & SHIFT_PRESSED;
  bool alt = state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
  bool ctrl = state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
  // AltGr is reported as right Alt plus left Ctrl; the character it makes is
  // plain text, not an Alt or Ctrl chord.
  bool altgr = (state & RIGHT_ALT_PRESSED) && (state & LEFT_CTRL_PRESSED) && ch >= 0x20;
  if (altgr) alt = ctrl = false;
  WORD vk = k.wVirtualKeyCode;

  std::string seq;
  std::string special = ch == 0 ? SpecialKey(vk, ModifierParam(shift, alt, ctrl)) : std::string();
  if (!special.empty()) {
    seq = special;
  } else if (vk == VK_TAB && shift) {
    seq = "\x1b[Z";
  } else if (vk == VK_BACK) {
    if (alt) seq += '\x1b';
    seq += ctrl ? '\x08' : '\x7f';
  } else if (vk == VK_ESCAPE) {
    seq += '\x1b';
  } else if (vk == VK_SPACE && ctrl) {
    if (alt) seq += '\x1b';
    seq += '\0';
  } else if (ch == 0) {
    // Some consoles leave the character out of Ctrl chords.
    if (!ctrl || vk < 'A' || vk > 'Z')
      return;  // a modifier on its own, or a key with no meaning here
    if (alt) seq += '\x1b';
    seq += static_cast<char>(vk - 'A' + 1);
  } else {
    std::string text;
    Unit(ch, text);
    if (text.empty()) return;  // first half of a surrogate pair
    if (alt) seq += '\x1b';
    seq += text;
  }
  for (int i = 0; i < repeat; ++i) out += seq;
}

void ConsoleInputTranslator::Mouse(const MOUSE_EVENT_RECORD& m, std::string& out) {
  int mods = ((m.dwControlKeyState & SHIFT_PRESSED) ? 4 : 0) +
             ((m.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) ? 8 : 0) +
             ((m.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) ? 16 : 0);
  int x = m.dwMousePosition.X + 1;
  int y = m.dwMousePosition.Y + 1;
  auto report = [&](int code, bool release) {
    out += "\x1b[<";
    out += std::to_string(code + mods);
    out += ';';
    out += std::to_string(x);
    out += ';';
    out += std::to_string(y);
    out += release ? 'm' : 'M';
  };
  static constexpr struct {
    DWORD bit;
    int code;
  } kButtons[] = {{FROM_LEFT_1ST_BUTTON_PRESSED, 0},
                  {FROM_LEFT_2ND_BUTTON_PRESSED, 1},
                  {RIGHTMOST_BUTTON_PRESSED, 2}};

  if (m.dwEventFlags & MOUSE_WHEELED) {
    report(static_cast<SHORT>(HIWORD(m.dwButtonState)) > 0 ? 64 : 65, false);
    return;
  }
  if (m.dwEventFlags & MOUSE_HWHEELED) {
    report(static_cast<SHORT>(HIWORD(m.dwButtonState)) > 0 ? 67 : 66, false);
    return;
  }
  DWORD held = m.dwButtonState & 0xFFFF;
  if (m.dwEventFlags & MOUSE_MOVED) {
    // Cell motion: movement matters only while a button is held.
    for (const auto& b : kButtons) {
      if (held & b.bit) {
        report(32 + b.code, false);
        break;
      }
    }
    buttons_ = held;
    return;
  }
  for (const auto& b : kButtons) {
    bool now = held & b.bit, before = buttons_ & b.bit;
    if (now && !before) report(b.code, false);
    if (!now && before) report(b.code, true);
  }
  buttons_ = held;
}

}  // namespace corvale::tui
