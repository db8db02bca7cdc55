#include "harness.h"

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include "test_paths.h"

namespace corvale::e2e {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr const char* kAgent = CORVALE_BINARY_DIR "/app/corvale/corvale";

}  // namespace

std::string AgentCommand(const TempDir& home, const std::string& args, const std::string& env) {
  return "env -u CORVALE_JOIN -u CORVALE_SIGNUP XDG_CONFIG_HOME=" + Quote(home.path()) +
         " HOME=" + Quote(home.path()) + (env.empty() ? "" : " " + env) + " " + Quote(kAgent) +
         (args.empty() ? "" : " " + args) + "; echo $? > " + Quote(home.path() + "/exit-status");
}

bool HaveTmux() {
  return RunCapture({"tmux", "-V"}).has_value();
}

int OpenPort(const std::string& screen, const std::string& proto) {
  // The name cell between the protocol and the address may hold anything.
  const std::regex row(proto + R"( .*?127\.0\.0\.1:(\d+) \([^)]*\) +\S+ +● open)");
  std::smatch m;
  return std::regex_search(screen, m, row) ? std::stoi(m[1]) : 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> RelayArgs(const std::string& secret) {
  return {"-listen", "127.0.0.1:0", "-bind", "127.0.0.1", "-secret", secret};
}

// ---- tmux ----

Tmux::Tmux(const std::string& command, int width, int height) {
  static std::atomic<int> counter{0};
  socket_ = "corvale-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // Not captured: the server this starts keeps the output it inherits open.
  ok_ = Run({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
             std::to_string(width), "-y", std::to_string(height), "-s", "main", command, ";",
             "set-option", "-g", "remain-on-exit", "on"});
}

Tmux::~Tmux() {
  // The pane's process group holds the shell and the agent. A dead pane
  // means both ended; otherwise they end on the hang-up that closing the
  // server sends, and are made to if they linger.
  const std::string group = Query("#{pane_dead} #{pane_pid}");
  Run({"tmux", "-L", socket_, "kill-server"});
  if (group.size() < 3 || group[0] != '0') return;
  const pid_t pgid = static_cast<pid_t>(std::stol(group.substr(2)));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::kill(-pgid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  ::kill(-pgid, SIGKILL);
}

std::vector<std::string> Tmux::Cmd(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"tmux", "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Tmux::Capture() const {
  return RunCapture(Cmd({"capture-pane", "-p", "-t", "main"})).value_or("");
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
  const auto deadline = Clock::now() + limit;
  for (;;) {
    screen = Capture();
    if (pred(screen)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Tmux::WaitForText(const std::string& needle, std::string& screen,
                       std::chrono::milliseconds limit) const {
  return WaitFor([&](const std::string& s) { return s.find(needle) != std::string::npos; }, screen,
                 limit);
}

std::string TcpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit) {
  Stream s = Stream::Connect(port);
  if (!s.ok() || !s.WriteAll(msg)) return "";
  return s.ReadString(msg.size(), limit);
}

std::string UdpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit) {
  Datagrams peer;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    peer.SendTo(port, msg);
    // One reply is awaited for a short while before the datagram is sent
    // again: UDP may lose the first one while the relay's path is set up.
    if (auto got = peer.Recv(500ms); got && !got->first.empty()) return got->first;
  }
  return "";
}

void AddTcpTunnel(const Tmux& t, std::uint16_t local, const std::string& publicPort) {
  std::string screen;
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitForText("custom tunnel", screen)) << screen;
  t.Keys({"Tab"});
  if (!publicPort.empty()) {
    t.Type(publicPort);
    ASSERT_TRUE(t.WaitForText(publicPort + "▍", screen)) << screen;
  }
  t.Keys({"Tab", "Tab"});
  t.Type(std::to_string(local));
  ASSERT_TRUE(t.WaitForText(std::to_string(local) + "▍", screen)) << screen;
  t.Keys({"Enter"});
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace corvale::e2e
