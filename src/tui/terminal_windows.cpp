// The Windows console: VT output processing and VT input where the console
// has them, UTF-8 code pages, input records turned into the bytes a VT
// terminal would send, and the console's modes and code pages restored on
// every way out (including ctrl+c and closing the window, through the console
// control handler).
#include "tui/terminal_windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#ifdef CORVALE_TUI_HAVE_STYLE
#include "style/color.h"
#endif

namespace corvale::tui {
namespace {

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// xterm's modifier parameter: 1 + shift + 2*alt + 4*ctrl.
int ModifierParam(bool shift, bool alt, bool ctrl) { return 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0); }

// The VT sequence of a key that has no character, or "" for none we know.
std::string SpecialKey(WORD vk, int mod) {
  char letter = 0;
  int tilde = 0;
  switch (vk) {
    case VK_UP: letter = 'A'; break;
    case VK_DOWN: letter = 'B'; break;
    case VK_RIGHT: letter = 'C'; break;
    case VK_LEFT: letter = 'D'; break;
    case VK_HOME: letter = 'H'; break;
    case VK_END: letter = 'F'; break;
    case VK_F1: letter = 'P'; break;
    case VK_F2: letter = 'Q'; break;
    case VK_F3: letter = 'R'; break;
    case VK_F4: letter = 'S'; break;
    case VK_INSERT: tilde = 2; break;
    case VK_DELETE: tilde = 3; break;
    case VK_PRIOR: tilde = 5; break;
    case VK_NEXT: tilde = 6; break;
    case VK_F5: tilde = 15; break;
    case VK_F6: tilde = 17; break;
    case VK_F7: tilde = 18; break;
    case VK_F8: tilde = 19; break;
    case VK_F9: tilde = 20; break;
    case VK_F10: tilde = 21; break;
    case VK_F11: tilde = 23; break;
    case VK_F12: tilde = 24; break;
    default: return {};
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
    case KEY_EVENT: Key(rec.Event.KeyEvent, out); return false;
    case MOUSE_EVENT: Mouse(rec.Event.MouseEvent, out); return false;
    case WINDOW_BUFFER_SIZE_EVENT: return true;
    default: return false;  // focus and menu events
  }
}

void ConsoleInputTranslator::Unit(wchar_t unit, std::string& out) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_surrogate_ = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (high_surrogate_ != 0) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00);
      AppendUtf8(cp, out);
    }
    high_surrogate_ = 0;
    return;
  }
  high_surrogate_ = 0;
  AppendUtf8(unit, out);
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
    if (!ctrl || vk < 'A' || vk > 'Z') return;  // a modifier on its own, or a key with no meaning here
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
  } kButtons[] = {{FROM_LEFT_1ST_BUTTON_PRESSED, 0}, {FROM_LEFT_2ND_BUTTON_PRESSED, 1}, {RIGHTMOST_BUTTON_PRESSED, 2}};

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

namespace {

std::string LastErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(std::max(len, 0)));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(code) : text;
}

Error TermError(std::string_view what, DWORD code) {
  return Error(std::string(what) + ": " + LastErrorText(code), "tui.terminal");
}

// What must be put back if the process ends without Close: kept outside the
// terminal object so the control handler and the crash filter can reach it.
struct Saved {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  bool have_in_mode = false, have_out_mode = false, have_cp = false;
  DWORD in_mode = 0, out_mode = 0;
  UINT cp = 0, output_cp = 0;
  char restore[512] = {};
  DWORD restore_len = 0;
};

std::mutex g_mu;  // guards g_saved and g_wake against Close
Saved g_saved;
HANDLE g_wake = nullptr;
std::atomic<bool> g_active{false};
std::atomic<bool> g_signalled{false};
// Set when an orderly Close has put the console back; created once, never closed.
HANDLE g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

void RestoreFrom(const Saved& s) {
  if (s.restore_len > 0) {
    DWORD written = 0;
    WriteFile(s.out, s.restore, s.restore_len, &written, nullptr);
  }
  if (s.have_in_mode) SetConsoleMode(s.in, s.in_mode);
  if (s.have_out_mode) SetConsoleMode(s.out, s.out_mode);
  if (s.have_cp) {
    SetConsoleCP(s.cp);
    SetConsoleOutputCP(s.output_cp);
  }
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (!g_active.load()) return FALSE;
  g_signalled.store(true);
  {
    std::lock_guard lock(g_mu);
    if (g_wake != nullptr) SetEvent(g_wake);
  }
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this returns: give the loop a moment to
      // finish and put the console back itself, else do it here.
      if (WaitForSingleObject(g_closed, 2000) != WAIT_OBJECT_0) {
        std::lock_guard lock(g_mu);
        if (g_active.load()) RestoreFrom(g_saved);
      }
      return TRUE;
    default:
      return TRUE;  // ctrl+c, ctrl+break: the loop ends in order
  }
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
  if (g_active.exchange(false)) RestoreFrom(g_saved);
  return g_previous_filter != nullptr ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

class WindowsTerminal final : public Terminal {
 public:
  WindowsTerminal(HANDLE in, HANDLE out, bool handle_signals)
      : in_(in), out_(out), handle_signals_(handle_signals) {
    DWORD mode = 0;
    in_console_ = GetConsoleMode(in_, &mode);
    out_console_ = GetConsoleMode(out_, &mode);
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    data_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  ~WindowsTerminal() override {
    Close();
    StopReader();
    if (wake_ != nullptr) CloseHandle(wake_);
    if (data_ != nullptr) CloseHandle(data_);
  }

  Status Open(std::string_view restore) override {
    if (wake_ == nullptr || data_ == nullptr) return TermError("terminal", GetLastError());
    if (open_) return {};
    Saved saved;
    saved.in = in_;
    saved.out = out_;

    if (in_console_) {
      if (!GetConsoleMode(in_, &saved.in_mode)) return TermError("terminal", GetLastError());
      // Raw input: no echo, no line editing, ctrl+c as a key; quick edit off
      // so that mouse input reaches us.
      DWORD raw = saved.in_mode & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT |
                                    ENABLE_QUICK_EDIT_MODE);
      raw |= ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
      vt_input_ = SetConsoleMode(in_, raw | ENABLE_VIRTUAL_TERMINAL_INPUT);
      if (!vt_input_ && !SetConsoleMode(in_, raw | ENABLE_MOUSE_INPUT)) {
        return TermError("terminal", GetLastError());
      }
      saved.have_in_mode = true;
    }
    if (out_console_ && GetConsoleMode(out_, &saved.out_mode)) {
      saved.have_out_mode = true;
      DWORD vt = saved.out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
      vt_output_ = SetConsoleMode(out_, vt | DISABLE_NEWLINE_AUTO_RETURN) || SetConsoleMode(out_, vt);
    }
    if (in_console_ || out_console_) {
      saved.cp = GetConsoleCP();
      saved.output_cp = GetConsoleOutputCP();
      saved.have_cp = true;
      SetConsoleCP(CP_UTF8);
      SetConsoleOutputCP(CP_UTF8);
    }
#ifdef CORVALE_TUI_HAVE_STYLE
    // Colours need VT processing; an old console would print the codes raw.
    if (out_console_) {
      wchar_t buf[2];
      bool no_color = GetEnvironmentVariableW(L"NO_COLOR", buf, 2) > 0;
      style::SetColorProfile(vt_output_ && !no_color ? style::Profile::TrueColor : style::Profile::None);
    }
#endif
    if (!in_console_ && !StartReader()) {
      RestoreFrom(saved);
      return TermError("terminal input", GetLastError());
    }
    saved_ = saved;
    if (handle_signals_) {
      std::lock_guard lock(g_mu);
      g_saved = saved;
      g_saved.restore_len = static_cast<DWORD>(std::min(restore.size(), sizeof g_saved.restore));
      std::memcpy(g_saved.restore, restore.data(), g_saved.restore_len);
      g_wake = wake_;
      g_signalled.store(false);
      ResetEvent(g_closed);
      g_active.store(true);
      SetConsoleCtrlHandler(OnConsoleControl, TRUE);
      g_previous_filter = SetUnhandledExceptionFilter(OnCrash);
    }
    if (auto size = Size(); size.ok()) last_size_ = *size;
    open_ = true;
    return {};
  }

  void Close() override {
    if (!open_) return;
    open_ = false;
    StopReader();
    if (handle_signals_) {
      std::lock_guard lock(g_mu);
      g_active.store(false);
      SetConsoleCtrlHandler(OnConsoleControl, FALSE);
      SetUnhandledExceptionFilter(g_previous_filter);
      g_wake = nullptr;
    }
    RestoreFrom(saved_);
    if (handle_signals_) SetEvent(g_closed);
  }

  Result<TermSize> Size() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return TermError("terminal size", GetLastError());
    return TermSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
  }

  unsigned Wait(int timeout_ms) override {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      unsigned ev = kWaitNone;
      if (handle_signals_ && g_signalled.load()) ev |= kWaitSignal;
      if (HasInput()) ev |= kWaitInput;
      if (SizeChanged()) ev |= kWaitResize;
      if (ev != kWaitNone) return ev;

      // Some consoles report no event when only the window (not the buffer)
      // changes size, so a console's size is also looked at a few times a second.
      DWORD slice = INFINITE;
      if (timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        slice = static_cast<DWORD>(std::max<long long>(0, left));
      }
      if (out_console_) slice = std::min<DWORD>(slice, kSizePollMs);
      HANDLE handles[2] = {wake_, in_console_ ? in_ : data_};
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, slice);
      if (r == WAIT_OBJECT_0) {
        ev |= kWaitWake;
        if (handle_signals_ && g_signalled.load()) ev |= kWaitSignal;
      } else if (r == WAIT_OBJECT_0 + 1) {
        if (in_console_ && DrainConsole()) resized_ = true;
      } else if (r == WAIT_FAILED) {
        return kWaitInput;  // Read reports what went wrong
      }
      if (HasInput()) ev |= kWaitInput;
      if (SizeChanged()) ev |= kWaitResize;
      if (ev != kWaitNone) return ev;
      if (timeout_ms >= 0 && Clock::now() >= deadline) return kWaitNone;
    }
  }

  Result<std::string> Read() override {
    if (in_console_) {
      DrainConsole();
      std::string bytes;
      bytes.swap(pending_);
      return bytes;
    }
    std::lock_guard lock(mu_);
    if (piped_.empty() && input_done_) {
      if (input_error_ == 0 || input_error_ == ERROR_BROKEN_PIPE || input_error_ == ERROR_HANDLE_EOF) {
        return Error("terminal input closed", "tui.terminal");
      }
      return TermError("terminal input", input_error_);
    }
    std::string bytes;
    bytes.swap(piped_);
    if (!input_done_) ResetEvent(data_);
    return bytes;
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
      if (!WriteFile(out_, bytes.data(), chunk, &n, nullptr)) return TermError("terminal output", GetLastError());
      bytes.remove_prefix(n);
    }
    return {};
  }

  void Wake() override { SetEvent(wake_); }

 private:
  static constexpr DWORD kSizePollMs = 100;

  bool HasInput() {
    if (in_console_) return !pending_.empty();
    std::lock_guard lock(mu_);
    return !piped_.empty() || input_done_;
  }

  bool SizeChanged() {
    bool changed = resized_;
    resized_ = false;
    if (out_console_) {
      if (auto size = Size(); size.ok()) {
        if (size->width != last_size_.width || size->height != last_size_.height) changed = true;
        last_size_ = *size;
      }
    }
    return changed;
  }

  // Reads every record waiting in the console's input buffer without
  // blocking; true when one of them reported a size change.
  bool DrainConsole() {
    bool resized = false;
    for (;;) {
      DWORD count = 0;
      if (!GetNumberOfConsoleInputEvents(in_, &count) || count == 0) return resized;
      INPUT_RECORD recs[128];
      DWORD got = 0;
      if (!ReadConsoleInputW(in_, recs, std::min<DWORD>(count, 128), &got) || got == 0) return resized;
      for (DWORD i = 0; i < got; ++i) {
        if (translator_.Feed(recs[i], pending_)) resized = true;
      }
    }
  }

  // Pipes and files cannot be waited on: a thread reads them into a buffer.
  bool StartReader() {
    if (reader_ != nullptr) return true;
    ResetEvent(data_);
    reader_ = CreateThread(nullptr, 0, &WindowsTerminal::ReaderMain, this, 0, nullptr);
    return reader_ != nullptr;
  }

  void StopReader() {
    if (reader_ == nullptr) return;
    stop_reader_.store(true);
    // The thread may be blocked in ReadFile; cancel until it has gone.
    while (WaitForSingleObject(reader_, 10) == WAIT_TIMEOUT) CancelSynchronousIo(reader_);
    CloseHandle(reader_);
    reader_ = nullptr;
    stop_reader_.store(false);
  }

  static DWORD WINAPI ReaderMain(void* self) {
    auto* t = static_cast<WindowsTerminal*>(self);
    char buf[4096];
    while (!t->stop_reader_.load()) {
      DWORD n = 0;
      BOOL ok = ReadFile(t->in_, buf, sizeof buf, &n, nullptr);
      DWORD err = ok ? 0 : GetLastError();
      if (t->stop_reader_.load()) break;
      std::lock_guard lock(t->mu_);
      if (!ok || n == 0) {
        t->input_done_ = true;
        t->input_error_ = err;
        SetEvent(t->data_);
        break;
      }
      t->piped_.append(buf, n);
      SetEvent(t->data_);
    }
    return 0;
  }

  HANDLE in_;
  HANDLE out_;
  bool handle_signals_;
  bool in_console_ = false;
  bool out_console_ = false;
  bool vt_input_ = false;
  bool vt_output_ = false;
  bool open_ = false;
  bool resized_ = false;
  HANDLE wake_ = nullptr;
  HANDLE data_ = nullptr;  // set while piped_ holds bytes or the input ended
  Saved saved_;
  ConsoleInputTranslator translator_;
  std::string pending_;  // translated console input not yet read
  TermSize last_size_;

  HANDLE reader_ = nullptr;
  std::atomic<bool> stop_reader_{false};
  std::mutex mu_;  // guards the fields below, shared with the reader thread
  std::string piped_;
  bool input_done_ = false;
  DWORD input_error_ = 0;
};

}  // namespace

std::unique_ptr<Terminal> NewHandleTerminal(HANDLE in, HANDLE out, bool handle_signals) {
  return std::make_unique<WindowsTerminal>(in, out, handle_signals);
}

std::unique_ptr<Terminal> NewSystemTerminal() {
  return NewHandleTerminal(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), true);
}

}  // namespace corvale::tui
