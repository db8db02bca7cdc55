#include "support/tmux.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "support/process.h"

namespace corvale::testing {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

bool HaveTmux() {
  return RunCapture({"tmux", "-V"}).has_value();
}

Tmux::Tmux(const std::string& command, int width, int height) {
  static std::atomic<int> counter{0};
  socket_ = "corvale-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // Not captured: the server this starts keeps the output it inherits open.
  ok_ = Run({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
             std::to_string(width), "-y", std::to_string(height), "-s", "main", command, ";",
             "set-option", "-g", "remain-on-exit", "on"});
}

Tmux::~Tmux() {
  // The pane's process group holds the shell and the program. A dead pane
  // means both ended; otherwise they end on the hang-up that closing the
  // server sends, and are made to if they linger.
  const std::string group = Query("#{pane_dead} #{pane_pid}");
  Run({"tmux", "-L", socket_, "kill-server"});
  if (group.size() < 3 || group[0] != '0') return;
  const pid_t pgid = static_cast<pid_t>(std::stol(group.substr(2)));
  WaitUntil([&] { return ::kill(-pgid, 0) != 0; }, std::chrono::seconds(5), kPoll);
  ::kill(-pgid, SIGKILL);
}

std::vector<std::string> Tmux::Cmd(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"tmux", "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Tmux::Capture() const {
  return RunCapture(Cmd({"capture-pane", "-p", "-J", "-t", "main"})).value_or("");
}

std::string Tmux::CaptureStyled() const {
  return RunCapture(Cmd({"capture-pane", "-p", "-e", "-t", "main"})).value_or("");
}

void Tmux::Keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> args = {"send-keys", "-t", "main"};
  args.insert(args.end(), keys.begin(), keys.end());
  RunCapture(Cmd(args));
}

void Tmux::Type(const std::string& text) const {
  RunCapture(Cmd({"send-keys", "-t", "main", "-l", text}));
}

void Tmux::Paste(const std::string& text) const {
  RunCapture(Cmd({"set-buffer", "-b", "e2e", "--", text}));
  RunCapture(Cmd({"paste-buffer", "-p", "-b", "e2e", "-t", "main"}));
}

std::string Tmux::Query(const std::string& format) const {
  std::string out = RunCapture(Cmd({"display-message", "-p", "-t", "main", format})).value_or("");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool Tmux::WaitFor(const std::function<bool(const std::string&)>& pred, std::string& screen,
                   std::chrono::milliseconds limit) const {
  // The pane offers no notification for "this text is shown", so it is
  // looked at again at a short interval until the deadline.
  return WaitUntil([&] { return pred(screen = Capture()); }, limit, kPoll);
}

bool Tmux::WaitForText(const std::string& needle, std::string& screen,
                       std::chrono::milliseconds limit) const {
  return WaitFor([&](const std::string& s) { return s.find(needle) != std::string::npos; }, screen,
                 limit);
}

bool Tmux::WaitForExit(std::string& screen, std::chrono::milliseconds limit) const {
  return WaitFor([this](const std::string&) { return Query("#{pane_dead}") == "1"; }, screen,
                 limit);
}

}  // namespace corvale::testing
