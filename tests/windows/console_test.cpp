// The Windows console backend: input records as VT bytes (checked through the
// shared key decoder), and the terminal on pipes and on a real console.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tui/decoder.h"
#include "tui/terminal_windows.h"

namespace corvale::tui {
namespace {

// By default the record is a key-down with a repeat of 1. Value-initialisation leaves every other
// field zero, scan code included.
INPUT_RECORD Key(WORD vk, wchar_t ch, DWORD state = 0, bool down = true, WORD repeat = 1) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down;
  r.Event.KeyEvent.wRepeatCount = repeat;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.uChar.UnicodeChar = ch;
  r.Event.KeyEvent.dwControlKeyState = state;
  return r;
}

// For wheel records the delta goes in the high 16 bits of the button state, as the wheel checks
// build it.
INPUT_RECORD Mouse(SHORT x, SHORT y, DWORD buttons, DWORD flags = 0) {
  INPUT_RECORD r{};
  r.EventType = MOUSE_EVENT;
  r.Event.MouseEvent.dwMousePosition = {x, y};
  r.Event.MouseEvent.dwButtonState = buttons;
  r.Event.MouseEvent.dwEventFlags = flags;
  return r;
}

// One translator handles the whole sequence, so state such as the first half of a surrogate pair
// carries from record to record.
std::string Translate(const std::vector<INPUT_RECORD>& recs) {
  ConsoleInputTranslator t;
  std::string out;
  for (const auto& r : recs) t.Feed(r, out);
  return out;
}

// The names the shared decoder gives the bytes, lone ESC resolved.
std::vector<std::string> Names(const std::string& bytes) {
  // Flush is needed because a lone escape at the end can't be told from the start of a sequence
  // until no more bytes come. Non-key messages are dropped.
  KeyDecoder d;
  std::vector<Msg> msgs;
  d.Feed(bytes, msgs);
  d.Flush(msgs);
  std::vector<std::string> names;
  for (const Msg& m : msgs) {
    if (auto* k = m.As<KeyMsg>()) names.push_back(k->name());
  }
  return names;
}

TEST(ConsoleInputTranslator, KeyRecordsBecomeTheKeysAVtTerminalSends) {
  // Each case checks the translator's bytes, then checks that the shared decoder reads them back
  // as the expected names. A repeat count of 3 writes the character three times. Ctrl with a
  // letter but no character still gives the control byte, and right alt with ctrl yields the
  // character rather than an alt sequence. Key-up and lone modifiers give nothing, except an alt
  // release that carries a character.
  constexpr DWORD kShift = SHIFT_PRESSED, kCtrl = LEFT_CTRL_PRESSED, kAlt = LEFT_ALT_PRESSED;
  struct Case {
    const char* what;
    std::vector<INPUT_RECORD> recs;
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"letter", {Key('A', L'a')}, "a", {"a"}},
      {"shifted letter", {Key('A', L'A', kShift)}, "A", {"A"}},
      {"space", {Key(VK_SPACE, L' ')}, " ", {" "}},
      {"non-ASCII",
       {Key(0, L'\u00e9'), Key('Z', L'\u4e2d')},
       "\xc3\xa9\xe4\xb8\xad",
       {"\xc3\xa9", "\xe4\xb8\xad"}},
      {"surrogate pair",
       {Key(0, 0xD83D), Key(0, 0xDE00)},
       "\xf0\x9f\x98\x80",
       {"\xf0\x9f\x98\x80"}},
      {"repeat count", {Key('X', L'x', 0, true, 3)}, "xxx", {"x", "x", "x"}},
      {"enter", {Key(VK_RETURN, L'\r')}, "\r", {"enter"}},
      {"tab", {Key(VK_TAB, L'\t')}, "\t", {"tab"}},
      {"shift+tab", {Key(VK_TAB, L'\t', kShift)}, "\x1b[Z", {"shift+tab"}},
      {"backspace", {Key(VK_BACK, L'\b')}, "\x7f", {"backspace"}},
      {"esc with its character", {Key(VK_ESCAPE, 0x1b)}, "\x1b", {"esc"}},
      {"esc without (wine)", {Key(VK_ESCAPE, 0)}, "\x1b", {"esc"}},
      {"ctrl+c", {Key('C', 0x03, kCtrl)}, "\x03", {"ctrl+c"}},
      {"ctrl+a without character", {Key('A', 0, kCtrl)}, "\x01", {"ctrl+a"}},
      {"ctrl+space", {Key(VK_SPACE, L' ', kCtrl)}, std::string("\0", 1), {"ctrl+@"}},
      {"alt+x", {Key('X', L'x', kAlt)}, "\x1bx", {"alt+x"}},
      {"AltGr character is text",
       {Key('E', 0x20AC, RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED)},
       "\xe2\x82\xac",
       {"\xe2\x82\xac"}},
      {"arrows",
       {Key(VK_UP, 0), Key(VK_DOWN, 0), Key(VK_RIGHT, 0), Key(VK_LEFT, 0)},
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {"up", "down", "right", "left"}},
      {"ctrl+up", {Key(VK_UP, 0, kCtrl)}, "\x1b[1;5A", {"ctrl+up"}},
      {"shift+home", {Key(VK_HOME, 0, kShift)}, "\x1b[1;2H", {"shift+home"}},
      {"editing keys",
       {Key(VK_DELETE, 0), Key(VK_INSERT, 0), Key(VK_PRIOR, 0), Key(VK_NEXT, 0), Key(VK_END, 0)},
       "\x1b[3~\x1b[2~\x1b[5~\x1b[6~\x1b[F",
       {"delete", "insert", "pgup", "pgdown", "end"}},
      {"function keys",
       {Key(VK_F1, 0), Key(VK_F5, 0), Key(VK_F12, 0)},
       "\x1bOP\x1b[15~\x1b[24~",
       {"f1", "f5", "f12"}},
      {"key up and lone modifiers send nothing",
       {Key('A', L'a', 0, false), Key(VK_SHIFT, 0, kShift), Key(VK_CONTROL, 0, kCtrl),
        Key(VK_MENU, 0, kAlt)},
       "",
       {}},
      {"alt+numpad character arrives on alt release",
       {Key(VK_MENU, L'\u00f1', 0, false)},
       "\xc3\xb1",
       {"\xc3\xb1"}},
      // A console with VT input on sends sequences as characters without key codes.
      {"VT input sequence", {Key(0, 0x1b), Key(0, L'['), Key(0, L'A')}, "\x1b[A", {"up"}},
      {"VT input bracketed paste",
       {Key(0, 0x1b), Key(0, L'['), Key(0, L'2'), Key(0, L'0'), Key(0, L'0'), Key(0, L'~'),
        Key(0, L'h'), Key(0, L'i'), Key(0, 0x1b), Key(0, L'['), Key(0, L'2'), Key(0, L'0'),
        Key(0, L'1'), Key(0, L'~')},
       "\x1b[200~hi\x1b[201~",
       {"[hi]"}},
  };
  for (const Case& c : cases) {
    std::string bytes = Translate(c.recs);
    EXPECT_EQ(bytes, c.bytes) << c.what;
    EXPECT_EQ(Names(bytes), c.names) << c.what;
  }
}

TEST(ConsoleInputTranslator, MouseRecordsBecomeSgrReports) {
  // Record coordinates are zero-based and reports one-based, so 4,2 becomes 5;3. Motion with a
  // button held adds 32 to the code, release ends in a lowercase m, and the wheel's sign picks 64
  // or 65.
  ConsoleInputTranslator t;
  std::string out;
  t.Feed(Mouse(4, 2, FROM_LEFT_1ST_BUTTON_PRESSED), out);
  EXPECT_EQ(out, "\x1b[<0;5;3M");
  out.clear();
  t.Feed(Mouse(5, 2, FROM_LEFT_1ST_BUTTON_PRESSED, MOUSE_MOVED), out);
  EXPECT_EQ(out, "\x1b[<32;6;3M") << "motion while held";
  out.clear();
  t.Feed(Mouse(5, 2, 0), out);
  EXPECT_EQ(out, "\x1b[<0;6;3m") << "release";
  out.clear();
  t.Feed(Mouse(7, 7, 0, MOUSE_MOVED), out);
  EXPECT_EQ(out, "") << "motion without a button is not reported";
  // out isn't cleared after the silent motion record, so this check also proves that record added
  // nothing.
  t.Feed(Mouse(0, 0, static_cast<DWORD>(120) << 16, MOUSE_WHEELED), out);
  EXPECT_EQ(out, "\x1b[<64;1;1M");
  out.clear();
  // Casting to WORD first keeps the negative delta in the high 16 bits without sign-extending.
  t.Feed(Mouse(0, 0, static_cast<DWORD>(static_cast<WORD>(-120)) << 16, MOUSE_WHEELED), out);
  EXPECT_EQ(out, "\x1b[<65;1;1M");
}

TEST(ConsoleInputTranslator, SizeEventsAreReportedNotTyped) {
  ConsoleInputTranslator t;
  std::string out;
  INPUT_RECORD size{};
  size.EventType = WINDOW_BUFFER_SIZE_EVENT;
  size.Event.WindowBufferSizeEvent.dwSize = {100, 40};
  // Feed returns true for a size record and false for focus, and neither writes bytes.
  EXPECT_TRUE(t.Feed(size, out));
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  EXPECT_FALSE(t.Feed(focus, out));
  EXPECT_EQ(out, "");
}

struct Pipe {
  HANDLE r = nullptr, w = nullptr;
  // An anonymous pipe with default security and buffer size.
  Pipe() { CreatePipe(&r, &w, nullptr, 0); }
  ~Pipe() {
    CloseWriter();
    if (r) CloseHandle(r);
  }
  // Closing the write end lets the reader see end of input. w is cleared so the destructor can't
  // close it twice.
  void CloseWriter() {
    if (w) CloseHandle(w);
    w = nullptr;
  }
  void Put(const std::string& s) {
    DWORD n = 0;
    WriteFile(w, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
  }
  // Reads until n bytes arrive, the pipe ends or a read fails, and returns what it got, which may
  // be fewer bytes.
  std::string Take(size_t n) {
    std::string s(n, '\0');
    DWORD got = 0, total = 0;
    while (total < n &&
           ReadFile(r, s.data() + total, static_cast<DWORD>(n - total), &got, nullptr) && got > 0) {
      total += got;
    }
    s.resize(total);
    return s;
  }
};

// Waits (up to 10 s) until Wait reports `want`, collecting what Read returns.
std::string WaitAndRead(Terminal& t, unsigned want = kWaitInput) {
  // Polls 100 times at 100 ms and reads whenever input is flagged. For plain input it stops only
  // once some bytes have arrived, and it returns early with what it has if Read fails.
  std::string got;
  for (int i = 0; i < 100; ++i) {
    unsigned ev = t.Wait(100);
    if (ev & kWaitInput) {
      auto bytes = t.Read();
      if (!bytes.ok()) return got;
      got += *bytes;
    }
    if ((ev & want) && (want != kWaitInput || !got.empty())) break;
  }
  return got;
}

TEST(WindowsTerminal, PipesCarryBytesWakeUpsAndTheEnd) {
  Pipe in, out;
  // The terminal reads the pipe the test writes and writes the pipe the test reads. Nothing is
  // pending right after Open.
  auto term = NewHandleTerminal(in.r, out.w);
  ASSERT_TRUE(term->Open("").ok());
  EXPECT_EQ(term->Wait(0), kWaitNone);

  in.Put("hi\x1b[A");
  EXPECT_EQ(WaitAndRead(*term), "hi\x1b[A");

  // The loop retries because a Wait may return before the wake from the other thread lands.
  std::thread waker([&] { term->Wake(); });
  unsigned ev = kWaitNone;
  for (int i = 0; i < 100 && !(ev & kWaitWake); ++i) ev = term->Wait(100);
  waker.join();
  EXPECT_TRUE(ev & kWaitWake);

  ASSERT_TRUE(term->Write("frame \xe4\xb8\xad").ok());
  // Nine bytes: six ASCII plus the three bytes of the last character, passed through unchanged.
  EXPECT_EQ(out.Take(9), "frame \xe4\xb8\xad");

  // End of input is reported as input ready, and the Read after it fails with a fixed message.
  in.CloseWriter();
  ev = kWaitNone;
  for (int i = 0; i < 100 && !(ev & kWaitInput); ++i) ev = term->Wait(100);
  ASSERT_TRUE(ev & kWaitInput);
  auto end = term->Read();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "terminal input closed");
  term->Close();
}

TEST(WindowsTerminal, ClosingWhileTheReaderIsBlockedReturns) {
  Pipe in, out;
  auto term = NewHandleTerminal(in.r, out.w);
  ASSERT_TRUE(term->Open("").ok());
  EXPECT_EQ(term->Wait(10), kWaitNone);
  term->Close();  // the reader thread sits in ReadFile on an open, silent pipe
  term.reset();
  in.Put("after");  // the input was left for whoever reads next
  DWORD avail = 0;
  // All five bytes are still queued, so the reader stopped by Close took none of them.
  PeekNamedPipe(in.r, nullptr, 0, nullptr, &avail, nullptr);
  EXPECT_EQ(avail, 5u);
}

// A console of the test's own: modes and code pages are set while open and
// put back on Close; records written into the input buffer come out as keys.
class ConsoleTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A console is allocated only when there is no console window and standard input isn't a
    // console. CONIN$ and CONOUT$ then open this process's console whatever the standard handles
    // are, and the test is skipped if the input isn't a console.
    if (GetConsoleWindow() == nullptr) {
      DWORD mode;
      if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) AllocConsole();
    }
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode;
    if (in_ == INVALID_HANDLE_VALUE || !GetConsoleMode(in_, &mode))
      GTEST_SKIP() << "no console available";
  }
  void TearDown() override {
    if (in_ != INVALID_HANDLE_VALUE) CloseHandle(in_);
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
  }
  HANDLE in_ = INVALID_HANDLE_VALUE, out_ = INVALID_HANDLE_VALUE;
};

TEST_F(ConsoleTerminal, ModesAndCodePagesAreSetAndRestored) {
  DWORD in_before = 0, out_before = 0;
  GetConsoleMode(in_, &in_before);
  GetConsoleMode(out_, &out_before);
  // 437 is a known starting point, so the test can see Open switch both code pages to UTF-8 and
  // Close restore them.
  SetConsoleCP(437);
  SetConsoleOutputCP(437);

  auto term = NewHandleTerminal(in_, out_);
  ASSERT_TRUE(term->Open("").ok());
  DWORD in_mode = 0;
  GetConsoleMode(in_, &in_mode);
  // Echo, line and processed input must be off, so keys arrive one at a time and ctrl+c arrives as
  // a byte.
  EXPECT_EQ(in_mode & (ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT), 0u);
  EXPECT_EQ(GetConsoleCP(), static_cast<UINT>(CP_UTF8));
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  auto size = term->Size();
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_GT(size->width, 0);
  EXPECT_GT(size->height, 0);

  term->Close();
  DWORD in_after = 0, out_after = 0;
  GetConsoleMode(in_, &in_after);
  GetConsoleMode(out_, &out_after);
  EXPECT_EQ(in_after, in_before);
  EXPECT_EQ(out_after, out_before);
  EXPECT_EQ(GetConsoleCP(), 437u);
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
}

TEST_F(ConsoleTerminal, InputRecordsArriveAsBytes) {
  auto term = NewHandleTerminal(in_, out_);
  ASSERT_TRUE(term->Open("").ok());
  // This drops anything already in the buffer before the records are written.
  FlushConsoleInputBuffer(in_);
  // The key-up for q gives nothing, so the five records should yield eight bytes: one for q, three
  // each for up and shift+tab, and the ctrl+c byte.
  INPUT_RECORD recs[] = {Key('Q', L'q'), Key('Q', L'q', 0, false), Key(VK_UP, 0),
                         Key(VK_TAB, L'\t', SHIFT_PRESSED), Key('C', 0x03, LEFT_CTRL_PRESSED)};
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in_, recs, static_cast<DWORD>(std::size(recs)), &written));
  std::string got;
  for (int i = 0; i < 50 && got.size() < 8; ++i) got += WaitAndRead(*term);
  EXPECT_EQ(got, "q\x1b[A\x1b[Z\x03");
  term->Close();
}

}  // namespace
}  // namespace corvale::tui
