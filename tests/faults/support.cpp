#include "support.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <sstream>
#include "test_paths.h"

extern char** environ;

namespace corvale::faults {

std::string BinaryPath(const std::string& relative) { return std::string(CORVALE_BINARY_DIR) + "/" + relative; }

// ---- Child ----

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::optional<std::vector<std::string>>& env, const std::string& stderrPath) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  if (env) {
    env_s = *env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    // A test binary that dies must not leave its children running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!stderrPath.empty()) {
      const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = Fd(in[1]);
  out_ = Fd(out[0]);
  if (pid > 0) pid_ = pid;
}

Child::~Child() {
  if (pid_ > 0) Signal(SIGKILL, 5000ms);
}

bool Child::WriteLine(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    pollfd pf{in_.get(), POLLOUT, 0};
    if (::poll(&pf, 1, 10000) <= 0) return false;
    ssize_t w = ::write(in_.get(), p, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<std::string> Child::ReadLine(Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pf{out_.get(), POLLIN, 0};
    int r = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char tmp[65536];
    ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

void Child::CloseInput() { in_.Close(); }

std::string Child::ReadAll(Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string all = std::move(buf_);
  buf_.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return all;
    pollfd pf{out_.get(), POLLIN, 0};
    int r = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return all;
    char tmp[65536];
    ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
    if (n <= 0) return all;
    all.append(tmp, static_cast<std::size_t>(n));
  }
}

int Child::Wait(Ms limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    // No event to wait on for a child's exit without taking SIGCHLD from the
    // test runner; a short poll bounded by limit.
    std::this_thread::sleep_for(5ms);
  }
}

int Child::Signal(int sig, Ms limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int st = Wait(limit);
  if (st == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(5000ms);
    return -1;
  }
  return st;
}

// ---- AgentProcess ----

bool AgentSnap::HasLog(const std::string& part) const {
  for (const auto& l : logs) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

long AgentSnap::LastLog(const std::string& part) const {
  for (long i = static_cast<long>(logs.size()) - 1; i >= 0; --i) {
    if (logs[static_cast<std::size_t>(i)].find(part) != std::string::npos) return i;
  }
  return -1;
}

AgentProcess::AgentProcess(const std::string& relay, const std::string& secret, long pauseMs)
    : child_(BinaryPath("tests/faults/fault-agent"),
             pauseMs >= 0 ? std::vector<std::string>{relay, secret, "--pause-ms", std::to_string(pauseMs)}
                          : std::vector<std::string>{relay, secret}) {
  auto line = child_.ReadLine(10000ms);
  ready_ = line && *line == "ready";
}

AgentProcess::~AgentProcess() {
  if (child_.pid() > 0) {
    child_.WriteLine("quit");
    child_.CloseInput();
    if (child_.Wait(10000ms) == -1) child_.Signal(SIGKILL);
  }
}

void AgentProcess::Add(const std::string& proto, std::uint16_t port, const std::string& local) {
  child_.WriteLine("add " + proto + " " + std::to_string(port) + " " + local);
}

void AgentProcess::Remove(std::uint32_t tid) { child_.WriteLine("rm " + std::to_string(tid)); }

bool AgentProcess::Alive() {
  if (child_.pid() <= 0) return false;
  int status = 0;
  return ::waitpid(child_.pid(), &status, WNOHANG) == 0;
}

std::optional<AgentSnap> AgentProcess::Snap() {
  if (!child_.WriteLine("snap")) return std::nullopt;
  AgentSnap s;
  for (;;) {
    auto line = child_.ReadLine(10000ms);
    if (!line) return std::nullopt;
    if (*line == "end") return s;
    std::istringstream in(*line);
    std::string kind;
    in >> kind;
    if (kind == "status") {
      in >> s.status;
      in.get();
      std::getline(in, s.statusMsg);
    } else if (kind == "tunnel") {
      AgentTunnel t;
      in >> t.tid >> t.state >> t.port;
      in.get();
      std::getline(in, t.bound);
      s.tunnels.push_back(t);
    } else if (kind == "bytes") {
      in >> s.up >> s.down;
    } else if (kind == "res") {
      in >> s.fds >> s.threads >> s.rssKiB >> s.peakRssKiB;
    } else if (kind == "log") {
      s.logs.push_back(line->substr(4));
    }
  }
}

std::optional<AgentSnap> AgentProcess::WaitFor(const std::function<bool(const AgentSnap&)>& pred, Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<AgentSnap> last;
  for (;;) {
    last = Snap();
    if (!last) return last;
    if (pred(*last)) return last;
    if (std::chrono::steady_clock::now() >= end) return last;
    // The agent offers no change notification across the process boundary.
    std::this_thread::sleep_for(10ms);
  }
}

// ---- RelayProcess ----

RelayProcess::RelayProcess(const std::vector<std::string>& args, const std::string& stderrPath)
    : child_(std::make_unique<Child>(BinaryPath("app/relay/corvale-relay"), args, std::nullopt, stderrPath)) {
  if (auto line = child_->ReadLine(10000ms)) join_ = *line;
}

// ---- TcpService ----

TcpService::TcpService(Handler h, std::uint16_t port) : listener_(port), handler_(std::move(h)) {
  if (!listener_.ok()) return;
  port_ = listener_.Port();
  acceptor_ = std::thread([this] {
    while (!stop_) {
      Stream s = listener_.Accept(50ms);
      reap(false);
      if (!s.ok()) continue;
      accepted_.fetch_add(1);
      int one = 1;
      ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      Conn c;
      c.stream = std::make_unique<Stream>(std::move(s));
      c.thread = std::thread([this, st = c.stream.get(), done = c.done] {
        handler_(*st, stop_);
        *done = true;
      });
      conns_.push_back(std::move(c));
    }
  });
}

TcpService::~TcpService() { Stop(); }

void TcpService::reap(bool all) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [all](Conn& c) {
    if (!all && !*c.done) return false;
    c.thread.join();
    return true;
  });
}

void TcpService::Stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  listener_.Close();
  {
    std::lock_guard lock(mu_);
    // Wakes handlers blocked in poll; the descriptors close after the joins.
    for (auto& c : conns_) ::shutdown(c.stream->fd(), SHUT_RDWR);
  }
  reap(true);
}

SilentService::SilentService() {
  if (!listener_.ok()) return;
  port_ = listener_.Port();
  thread_ = std::thread([this] {
    while (!stop_) {
      Stream s = listener_.Accept(50ms);
      if (!s.ok()) continue;
      std::lock_guard lock(mu_);
      held_.emplace_back(::dup(s.fd()));
    }
  });
}

SilentService::~SilentService() { Stop(); }

int SilentService::Held() {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

void SilentService::Stop() {
  if (stop_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  listener_.Close();
  std::lock_guard lock(mu_);
  held_.clear();
}

TcpService::Handler TcpService::Echo() {
  return [](Stream& s, const std::atomic<bool>& stop) {
    char buf[65536];
    while (!stop) {
      long n = s.ReadSome(buf, sizeof buf, 100ms);
      if (n < 0) continue;
      if (n == 0) break;
      if (!s.WriteAll(buf, static_cast<std::size_t>(n))) break;
    }
    s.ShutdownWrite();
  };
}

// ---- UdpEcho ----

UdpEcho::UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  auto a = Loopback(0);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  port_ = LocalPort(fd_.get());
  thread_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(fd_.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// ---- RelaySide ----

namespace {
// Small frames go out at once, as the real relay sends them.
void NoDelay(const Stream& s) {
  int one = 1;
  if (s.ok()) ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
}  // namespace

RelaySide::RelaySide(Stream s) : s_(std::move(s)) { NoDelay(s_); }

std::optional<proto::ClientMsg> RelaySide::Read(Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto scan = proto::ScanFrame(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf_.data()), buf_.size()));
    if (!scan.ok()) return std::nullopt;
    if (scan->kind == proto::FrameScan::Ready) {
      proto::ClientMsg m;
      bool ok = proto::unmarshal(scan->body, m).ok();
      buf_.erase(0, 4 + scan->body.size());
      if (!ok) return std::nullopt;
      return m;
    }
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    char tmp[65536];
    long n = s_.ReadSome(tmp, sizeof tmp, left);
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

std::optional<proto::ClientMsg> RelaySide::ReadUntil(const std::function<bool(const proto::ClientMsg&)>& pred,
                                                     Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Read(left);
    if (!m) return m;
    if (pred(*m)) return m;
  }
}

bool RelaySide::Send(const proto::ServerMsg& m) { return s_.WriteAll(Frame(m)); }

std::optional<std::vector<proto::ClientMsg>> RelaySide::Barrier(Ms limit) {
  proto::ServerMsg ping;
  ping.Ping = true;
  if (!Send(ping)) return std::nullopt;
  std::vector<proto::ClientMsg> before;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Read(left);
    if (!m) return std::nullopt;
    if (m->Pong) return before;
    before.push_back(std::move(*m));
  }
}

// ---- helpers ----

proto::ServerMsg HelloOk() {
  proto::ServerMsg m;
  m.HelloOk.emplace();
  m.HelloOk->Version = 1;
  return m;
}

proto::ServerMsg TunnelOk(std::uint32_t tid, const std::string& bound, const std::string& slug) {
  proto::ServerMsg m;
  m.TunnelOk.emplace();
  m.TunnelOk->Tid = tid;
  m.TunnelOk->Bound = bound;
  m.TunnelOk->Slug = slug;
  return m;
}

proto::ServerMsg NewTcp(std::uint64_t conn, std::uint32_t tid, const std::string& peer) {
  proto::ServerMsg m;
  m.NewTcpConn.emplace();
  m.NewTcpConn->Conn = conn;
  m.NewTcpConn->Tid = tid;
  m.NewTcpConn->Peer = peer;
  return m;
}

proto::ServerMsg TcpData(std::uint64_t conn, const std::string& data) {
  proto::ServerMsg m;
  m.TcpData.emplace();
  m.TcpData->Conn = conn;
  m.TcpData->Data.emplace(data.begin(), data.end());
  return m;
}

proto::ServerMsg TcpClose(std::uint64_t conn) {
  proto::ServerMsg m;
  m.TcpClose.emplace();
  m.TcpClose->Conn = conn;
  return m;
}

proto::ServerMsg UdpData(std::uint32_t tid, const std::string& peer, const std::string& data) {
  proto::ServerMsg m;
  m.UdpData.emplace();
  m.UdpData->Tid = tid;
  m.UdpData->Peer = peer;
  m.UdpData->Data.emplace(data.begin(), data.end());
  return m;
}

std::string Frame(const proto::ServerMsg& m) {
  proto::Bytes out;
  if (!proto::AppendFrame(out, m).ok()) return {};
  return std::string(out.begin(), out.end());
}

std::string Str(const std::optional<proto::Bytes>& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

}  // namespace corvale::faults
