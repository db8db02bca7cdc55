// The POSIX terminal: termios raw mode, poll on the input and a self-pipe that
// carries wake-ups and signals (SIGWINCH, termination requests).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tui/terminal.h"

namespace corvale::tui {
namespace {

// Bytes the signal handlers and Wake write to the self-pipe. Wait maps kByteResize to kWaitResize,
// kByteTerm to kWaitSignal, and every other byte, kByteWake included, to kWaitWake.
constexpr char kByteWake = 'k';
constexpr char kByteResize = 'w';
constexpr char kByteTerm = 's';

// State the signal handlers need; one terminal handles signals at a time.
std::atomic<int> g_pipe_w{-1};
// InstallSignals copies these from the open terminal, because OnFatal may run anywhere and can
// reach only globals.
int g_tty_fd = -1;
bool g_have_saved = false;
struct termios g_saved;
// Holds at most 512 bytes; InstallSignals cuts a longer restore string to that length.
char g_restore[512];
size_t g_restore_len = 0;

// Each of these goes to OnTerm, which only posts kByteTerm, so the loop sees kWaitSignal and ends
// in order instead of being killed.
constexpr int kTermSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Reading the atomic once means a handler that runs after RemoveSignals finds -1 and writes
// nothing. errno is saved and put back so the handler's write leaves the interrupted code's errno
// unchanged; a full pipe is ignored.
void NotifyByte(char b) {
  int fd = g_pipe_w.load();
  if (fd >= 0) {
    int saved = errno;
    ssize_t r = write(fd, &b, 1);
    (void)r;
    errno = saved;
  }
}

void OnResize(int) {
  NotifyByte(kByteResize);
}
void OnTerm(int) {
  NotifyByte(kByteTerm);
}

// A crash still gives the user their terminal back, then dies as it would have.
void OnFatal(int sig) {
  if (g_restore_len > 0 && g_tty_fd >= 0) {
    ssize_t r = write(g_tty_fd, g_restore, g_restore_len);
    (void)r;
  }
  if (g_have_saved && g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  // Resetting to the default action and raising again ends the process by the same signal, with
  // the exit status it would have had.
  signal(sig, SIG_DFL);
  raise(sig);
}

class PosixTerminal final : public Terminal {
 public:
  // Both ends are non-blocking, so Wait can drain until read fails and a full pipe never stalls a
  // handler or Wake. FD_CLOEXEC keeps them out of exec'd children. If pipe fails, pipe_r_ stays -1
  // and Open reports it.
  PosixTerminal(int in, int out, bool handle_signals)
      : in_(in), out_(out), handle_signals_(handle_signals) {
    int p[2];
    if (pipe(p) == 0) {
      pipe_r_ = p[0];
      pipe_w_ = p[1];
      for (int fd : p) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  ~PosixTerminal() override {
    Close();
    if (pipe_r_ >= 0) close(pipe_r_);
    if (pipe_w_ >= 0) close(pipe_w_);
  }

  Status Open(std::string_view restore) override {
    if (pipe_r_ < 0) return Error("terminal: cannot create a pipe", "tui.terminal");
    // Only a tty gets raw mode. For pipes have_saved_ stays false, so Close leaves termios
    // untouched.
    if (isatty(in_)) {
      if (tcgetattr(in_, &saved_) != 0) {
        return Error(std::string("terminal: ") + std::strerror(errno), "tui.terminal");
      }
      struct termios raw = saved_;
      // ICRNL off keeps Enter as CR, IXON off lets ctrl+s and ctrl+q through as keys, and ISIG off
      // (below) makes ctrl+c a byte instead of SIGINT.
      raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
      // OPOST off: a "\n" written goes out as is, without an added "\r".
      raw.c_oflag &= ~OPOST;
      raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      raw.c_cflag &= ~(CSIZE | PARENB);
      raw.c_cflag |= CS8;
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      if (tcsetattr(in_, TCSANOW, &raw) != 0) {
        return Error(std::string("terminal: ") + std::strerror(errno), "tui.terminal");
      }
      have_saved_ = true;
    }
    // Runs after have_saved_ is set, so InstallSignals can copy saved_ for OnFatal.
    if (handle_signals_) InstallSignals(restore);
    open_ = true;
    return {};
  }

  void Close() override {
    // open_ turns a second Close, or a Close without Open, into a no-op.
    if (!open_) return;
    open_ = false;
    if (handle_signals_) RemoveSignals();
    if (have_saved_) {
      tcsetattr(in_, TCSANOW, &saved_);
      have_saved_ = false;
    }
  }

  Result<TermSize> Size() override {
    struct winsize ws {};
    // Output is asked first and input second, so a size is still found when only one of them is a
    // tty.
    if (ioctl(out_, TIOCGWINSZ, &ws) == 0 || ioctl(in_, TIOCGWINSZ, &ws) == 0) {
      return TermSize{ws.ws_col, ws.ws_row};
    }
    return Error(std::string("terminal size: ") + std::strerror(errno), "tui.terminal");
  }

  unsigned Wait(int timeout_ms) override {
    struct pollfd fds[2] = {{in_, POLLIN, 0}, {pipe_r_, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n <= 0) return kWaitNone;  // timeout, or EINTR (the pipe has the news)
    unsigned ev = kWaitNone;
    // Hang-up and error count as input, so the Read that follows reports the end or the failure.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ev |= kWaitInput;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      ssize_t r;
      // Drains everything queued, so several posts merge into one mask; the bytes "wk" give
      // kWaitResize | kWaitWake.
      while ((r = read(pipe_r_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < r; ++i) {
          if (buf[i] == kByteResize)
            ev |= kWaitResize;
          else if (buf[i] == kByteTerm)
            ev |= kWaitSignal;
          else
            ev |= kWaitWake;
        }
      }
    }
    return ev;
  }

  Result<std::string> Read() override {
    char buf[4096];
    ssize_t n = read(in_, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (n == 0) return Error("terminal input closed", "tui.terminal");
    // An interrupted or would-block read means no data for now, not an error.
    if (errno == EINTR || errno == EAGAIN) return std::string();
    return Error(std::string("terminal input: ") + std::strerror(errno), "tui.terminal");
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = write(out_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Output that is full waits up to 100 ms for room, then the write is tried again.
        if (errno == EAGAIN) {
          struct pollfd p = {out_, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        return Error(std::string("terminal output: ") + std::strerror(errno), "tui.terminal");
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void Wake() override {
    char b = kByteWake;
    ssize_t r = write(pipe_w_, &b, 1);  // a full pipe already holds a wake-up
    (void)r;
  }

 private:
  void InstallSignals(std::string_view restore) {
    g_restore_len = std::min(restore.size(), sizeof g_restore);
    std::memcpy(g_restore, restore.data(), g_restore_len);
    // OnFatal writes the restore string to the output if it is a tty, otherwise to the input.
    g_tty_fd = isatty(out_) ? out_ : in_;
    g_have_saved = have_saved_;
    if (have_saved_) g_saved = saved_;
    g_pipe_w.store(pipe_w_);

    auto install = [&](int sig, void (*fn)(int), struct sigaction* old) {
      struct sigaction sa {};
      sa.sa_handler = fn;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(sig, &sa, old);
    };
    // The previous dispositions are kept so RemoveSignals can put back exactly what was there
    // before Open.
    install(SIGWINCH, OnResize, &old_winch_);
    for (size_t i = 0; i < std::size(kTermSignals); ++i)
      install(kTermSignals[i], OnTerm, &old_term_[i]);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
      install(kFatalSignals[i], OnFatal, &old_fatal_[i]);
  }

  void RemoveSignals() {
    sigaction(SIGWINCH, &old_winch_, nullptr);
    for (size_t i = 0; i < std::size(kTermSignals); ++i)
      sigaction(kTermSignals[i], &old_term_[i], nullptr);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
      sigaction(kFatalSignals[i], &old_fatal_[i], nullptr);
    // A late handler now writes nothing, and OnFatal skips the restore.
    g_pipe_w.store(-1);
    g_restore_len = 0;
    g_have_saved = false;
  }

  int in_;
  int out_;
  bool handle_signals_;
  int pipe_r_ = -1;
  int pipe_w_ = -1;
  bool open_ = false;
  bool have_saved_ = false;
  struct termios saved_ {};
  struct sigaction old_winch_ {};
  struct sigaction old_term_[std::size(kTermSignals)]{};
  struct sigaction old_fatal_[std::size(kFatalSignals)]{};
};

}  // namespace

std::unique_ptr<Terminal> NewSystemTerminal() {
  return std::make_unique<PosixTerminal>(STDIN_FILENO, STDOUT_FILENO, true);
}

std::unique_ptr<Terminal> NewFdTerminal(int in_fd, int out_fd, bool handle_signals) {
  return std::make_unique<PosixTerminal>(in_fd, out_fd, handle_signals);
}

}  // namespace corvale::tui
