/*
 * Drives Program<Echo> over a real pseudo-terminal or a pair of pipes and checks what a run leaves
 * on the terminal. The test writes keystrokes into the Pty master and reads frames back from it,
 * while the program works on the slave descriptor. Running starts Program::Run on an async thread,
 * and Finish collects its Result. Termios flags and signal handlers captured before a run are
 * compared with those after it, and restoring escape sequences are looked for in the bytes read.
 * The crash test runs the program in a forked child so its abort cannot end the test process.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "tui/program.h"
#include "tui/terminal.h"

namespace corvale::tui {
namespace {

using namespace std::chrono_literals;

struct Note {
  std::string text;
};

// The model describes the last message it saw, and its View is the text ReadUntil searches for,
// e.g. "last size:50x12.".
struct Echo {
  std::string last = "none";
  Cmd Init() const { return nullptr; }
  std::pair<Echo, Cmd> Update(const Msg& msg) const {
    Echo m = *this;
    if (auto* k = msg.As<KeyMsg>()) {
      m.last = "key:" + k->name();
      if (k->type == KeyType::CtrlC) return {m, Quit()};
      if (k->name() == "!") std::abort();  // a crash in the middle of a run
    } else if (auto* s = msg.As<WindowSizeMsg>()) {
      m.last = "size:" + std::to_string(s->width) + "x" + std::to_string(s->height);
    } else if (auto* n = msg.As<Note>()) {
      m.last = "note:" + n->text;
    }
    return {m, nullptr};
  }
  std::string View() const { return "last " + last + "."; }
};

// A pseudo-terminal: the program runs on the slave side, the test plays the
// user on the master side.
class Pty {
 public:
  Pty(int w, int h) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(w);
    ws.ws_row = static_cast<unsigned short>(h);
    // On failure both descriptors become -1, which each test checks through master before using
    // the pty.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // ASSERT_EQ inside a void member returns only from Type, not from the test, so a short write
  // records a failure but the test goes on.
  void Type(std::string_view s) { ASSERT_EQ(write(master, s.data(), s.size()), ssize_t(s.size())); }
  void Resize(int w, int h) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(w);
    ws.ws_row = static_cast<unsigned short>(h);
    // The ioctl result is ignored; the signal test raises SIGWINCH itself after calling this.
    ioctl(master, TIOCSWINSZ, &ws);
  }
  // Reads from the master until `needle` shows up in everything read so far.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    // seen keeps everything read across calls, so a needle read by an earlier call is found at
    // once, and a needle split over two reads is still matched.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {master, POLLIN, 0};
      // A timeout or an interrupted poll goes back to recompute the time left, so the deadline
      // check above is what ends a fruitless wait.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      // End of file or a read error ends the wait with false even before the deadline.
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int master = -1;
  int slave = -1;
  std::string seen;
};

struct Running {
  // Run starts in the constructor, and the lambda captures this, so a Running must stay where it
  // is while the future is live.
  explicit Running(std::shared_ptr<Terminal> t) {
    Options o;
    o.terminal = std::move(t);
    program = std::make_unique<Program<Echo>>(Echo{}, std::move(o));
    result = std::async(std::launch::async, [this] { return program->Run(); });
  }
  ~Running() {
    // The future is still valid only if Finish was never called, e.g. after a failed ASSERT;
    // quitting and waiting keeps the thread from outliving the program it uses.
    if (result.valid()) {
      program->Quit();
      result.wait();
    }
  }
  // result.get() invalidates the future, so after Finish the destructor does nothing.
  Result<Echo> Finish() {
    if (result.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "program did not end";
      program->Quit();
    }
    return result.get();
  }
  std::unique_ptr<Program<Echo>> program;
  std::future<Result<Echo>> result;
};

TEST(PosixTerminal, RawWhileRunningRestoredAfter) {
  Pty pty(50, 12);
  ASSERT_GE(pty.master, 0);
  struct termios before {};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // The fresh pty is in canonical mode, so the raw-mode checks below have something to differ
  // from.
  ASSERT_TRUE(before.c_lflag & ICANON);

  Running run(NewFdTerminal(pty.slave, pty.slave));
  // The flags are read only once the first frame has appeared, i.e. while the program is running.
  ASSERT_TRUE(pty.ReadUntil("last size:50x12."));
  struct termios during {};
  ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG))
      << "raw: no line editing, echo or signal keys";
  EXPECT_FALSE(during.c_iflag & (ICRNL | IXON));

  // A carriage return comes through as "enter" because ICRNL is off; with it on, the line
  // discipline would turn it into a line feed.
  pty.Type("\r");
  ASSERT_TRUE(pty.ReadUntil("last key:enter."));
  run.program->Send(Note{"from afar"});  // wakes the loop through its pipe
  ASSERT_TRUE(pty.ReadUntil("last note:from afar."));
  // Byte 0x03 reaches the program as a key only because ISIG is off, and Echo answers it with
  // Quit.
  pty.Type("\x03");
  Result<Echo> r = run.Finish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->last, "key:ctrl+c");

  struct termios after {};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  ASSERT_TRUE(pty.ReadUntil("\x1b[?25h"));
}

TEST(PosixTerminal, SignalsResizeAndTerminate) {
  Pty pty(30, 8);
  ASSERT_GE(pty.master, 0);
  struct sigaction old_term {};
  // The SIGTERM disposition before the run, compared at the end to check the program put it back.
  sigaction(SIGTERM, nullptr, &old_term);

  Running run(NewFdTerminal(pty.slave, pty.slave, /*handle_signals=*/true));
  ASSERT_TRUE(pty.ReadUntil("last size:30x8."));
  pty.Resize(70, 20);
  // The program learns the new size, 70x20, only after this signal reaches the handler installed
  // by handle_signals=true.
  raise(SIGWINCH);
  ASSERT_TRUE(pty.ReadUntil("last size:70x20."));
  raise(SIGTERM);  // handled by the loop while it runs
  Result<Echo> r = run.Finish();
  // A signal ends the run with an error of kind kErrSignal, not with success.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrSignal));
  ASSERT_TRUE(pty.ReadUntil("\x1b[?25h"));

  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, old_term.sa_handler) << "handlers are put back";
}

// Even a crash gives the terminal back: cooked mode, cursor shown, main screen.
TEST(PosixTerminal, CrashRestoresTerminal) {
  Pty pty(40, 10);
  ASSERT_GE(pty.master, 0);
  struct termios before {};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // The child inherits the pty descriptors, so it draws on the same slave the parent reads through
  // the master.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Options o;
    o.altScreen = true;
    o.terminal = NewFdTerminal(pty.slave, pty.slave, /*handle_signals=*/true);
    Program<Echo> p(Echo{}, std::move(o));
    p.Run();
    // Reached only if Run returns.
    _exit(0);
  }
  bool drawn = pty.ReadUntil("last size:40x10.");
  // "!" makes Echo call std::abort inside Update.
  if (drawn) pty.Type("!");
  // Only bytes read after this mark are checked for restore sequences, so output written before
  // the crash cannot satisfy them.
  size_t mark = pty.seen.size();
  bool restored = drawn && pty.ReadUntil("\x1b[?1049l");
  // Without the restore the child may still be running, so it is killed first; otherwise waitpid
  // could block forever.
  if (!restored) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(drawn);
  ASSERT_TRUE(restored);
  // Restoring the terminal must not hide the crash: the child still ends by SIGABRT.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "dies as it would have";
  std::string tail = pty.seen.substr(mark);
  EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(tail.find("\x1b[?2004l"), std::string::npos);
  struct termios after {};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(PosixTerminal, ClosedInputEndsWithError) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    Running run(NewFdTerminal(in[0], out[1]));
    // Closing the only write end makes reads from in[0] hit end of file, which the run must report
    // as a kErrTerminal error.
    close(in[1]);
    Result<Echo> r = run.Finish();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrTerminal));
  }
  // in[1] was closed above; the others are closed only after the inner braces have run Running's
  // destructor.
  for (int fd : {in[0], out[0], out[1]}) close(fd);
}

}  // namespace
}  // namespace corvale::tui
