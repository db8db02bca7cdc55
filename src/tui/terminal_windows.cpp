// The Windows console: VT output processing and VT input where the console
// has them, UTF-8 code pages, input records read through the translator
// (console_input_windows.h), and the console's modes and code pages restored on
// every way out (including ctrl+c and closing the window, through the console
// control handler).
#include "tui/terminal_windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace corvale::tui {
namespace {

std::string LastErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(std::max(len, 0)));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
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
      vt_output_ =
          SetConsoleMode(out_, vt | DISABLE_NEWLINE_AUTO_RETURN) || SetConsoleMode(out_, vt);
    }
    if (in_console_ || out_console_) {
      saved.cp = GetConsoleCP();
      saved.output_cp = GetConsoleOutputCP();
      saved.have_cp = true;
      SetConsoleCP(CP_UTF8);
      SetConsoleOutputCP(CP_UTF8);
    }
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

  // Colours need VT processing; an old console would print the codes raw.
  std::optional<bool> ShowsColours() const override {
    if (!out_console_) return std::nullopt;
    return vt_output_;
  }

  Result<TermSize> Size() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return TermError("terminal size", GetLastError());
    return TermSize{info.srWindow.Right - info.srWindow.Left + 1,
                    info.srWindow.Bottom - info.srWindow.Top + 1};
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
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
      if (input_error_ == 0 || input_error_ == ERROR_BROKEN_PIPE ||
          input_error_ == ERROR_HANDLE_EOF) {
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
      if (!WriteFile(out_, bytes.data(), chunk, &n, nullptr))
        return TermError("terminal output", GetLastError());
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
      if (!ReadConsoleInputW(in_, recs, std::min<DWORD>(count, 128), &got) || got == 0)
        return resized;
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
