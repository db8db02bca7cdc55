#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include "test_paths.h"

namespace corvale::e2e {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    ::dup2(devnull, 2);
    // A clean start: nothing of the test's own open files, signal mask or
    // handlers reaches the program (a tmux server that inherited a blocked
    // SIGCHLD would never learn how its panes ended).
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child to end; after `grace` it is killed.
int Reap(pid_t pid, std::chrono::milliseconds grace) {
  auto status = std::async(std::launch::async, [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  });
  if (status.wait_for(grace) != std::future_status::ready) ::kill(pid, SIGKILL);
  return status.get();
}

// Reads one line from fd within `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// A pipe whose write end wakes a service thread for its end.
struct Wake {
  int r = -1, w = -1;
  Wake() {
    int p[2];
    if (::pipe(p) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Wake() {
    ::close(r);
    ::close(w);
  }
};

std::optional<std::string> RunCapture(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  const pid_t pid = Spawn(argv, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(p[0]);
  if (pid < 0) return std::nullopt;
  const int st = Reap(pid, std::chrono::seconds(10));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

bool Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, -1);
  if (pid < 0) return false;
  const int st = Reap(pid, std::chrono::seconds(10));
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// ---- relay ----

Relay::Relay(const std::string& secret) {
  int p[2];
  if (::pipe(p) != 0) return;
  pid_ = Spawn({CORVALE_BINARY_DIR "/app/relay/corvale-relay", "-listen", "127.0.0.1:0", "-bind",
                "127.0.0.1", "-secret", secret},
               p[1]);
  ::close(p[1]);
  out_ = p[0];
  if (pid_ > 0) join_ = ReadLine(out_, std::chrono::seconds(10));
}

Relay::~Relay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    Reap(pid_, std::chrono::seconds(5));
  }
  if (out_ >= 0) ::close(out_);
}

std::string Relay::addr() const {
  const auto at = join_.rfind('@');
  return at == std::string::npos ? "" : join_.substr(at + 1);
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

// ---- echo services ----

TcpEcho::TcpEcho(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Loopback(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = BoundPort(fd_);
  auto wake = std::make_shared<Wake>();
  thread_ = std::thread([this, wake] {
    std::vector<int> conns;
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {wake->r, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) conns.push_back(c);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(conns, fds[i].fd);
        } else {
          (void)::write(fds[i].fd, buf, static_cast<std::size_t>(n));
        }
      }
    }
    for (int c : conns) ::close(c);
  });
  wake_ = wake;
}

TcpEcho::~TcpEcho() {
  stop_ = true;
  if (wake_) (void)::write(wake_->w, "x", 1);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

UdpEcho::UdpEcho() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = Loopback(0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = BoundPort(fd_);
  auto wake = std::make_shared<Wake>();
  thread_ = std::thread([this, wake] {
    while (!stop_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake->r, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      char buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
  wake_ = wake;
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  if (wake_) (void)::write(wake_->w, "x", 1);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string TcpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
    const auto deadline = Clock::now() + limit;
    while (got.size() < msg.size() && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

std::string UdpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = Loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.empty() && Clock::now() < deadline) {
    (void)::send(fd, msg.data(), msg.size(), 0);
    // One reply is awaited for a short while before the datagram is sent
    // again: UDP may lose the first one while the relay's path is set up.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// ---- files ----

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvale-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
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
