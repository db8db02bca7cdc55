/*
 * Starts programs as child processes, with stdin and stdout on pipes or /dev/null, stderr
 * optionally sent to a file, and a time limit on every wait. The Child constructor builds argv and
 * the environment before fork, and the child resets its inherited state and execs. The parent
 * keeps the write end of stdin, the read end of stdout and a process descriptor for exit events.
 * ReadLine and ReadAll share buf_, so bytes read past a line are not lost. Wait reaps the child;
 * Signal sends a signal, waits and falls back to SIGKILL. RelayProcess starts the relay binary and
 * takes its join strings from its first output lines.
 */
#include "support/process.h"

#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "test_paths.h"

extern char** environ;

namespace corvale::testing {
namespace {

// A name holding a slash is used unchanged. Otherwise each PATH entry is tried in order: PATH
// "/a:/b" and name "x" try "/a/x", then "/b/x". Because the loop runs while at <= size, an empty
// entry, including a trailing one, tries "/x". When nothing is executable the bare name comes
// back, so execve fails and the child exits 127.
std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string full = dirs.substr(at, end - at) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    at = end + 1;
  }
  return name;
}

// With ownEnv the caller's list is the whole environment. Otherwise each inherited variable whose
// "KEY=" matches an entry of o.env is dropped, and the entries are appended. An entry such as
// "HOME=", with nothing after '=', is not appended, so it unsets the variable.
std::vector<std::string> Environment(const ChildOptions& o) {
  if (o.ownEnv) return o.env;
  auto key = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const bool replaced = std::any_of(o.env.begin(), o.env.end(),
                                      [&](const std::string& x) { return key(x) == key(v); });
    if (!replaced) vars.push_back(v);
  }
  for (const auto& e : o.env) {
    if (e.find('=') + 1 != e.size()) vars.push_back(e);
  }
  return vars;
}

// The pointers point into strings, so that vector must outlive them and must not grow. A trailing
// nullptr ends the array, as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for fd to report events; false after limit.
bool PollFor(int fd, short events, Ms limit) {
  // A deadline, not a fixed timeout, so a retry after EINTR waits only for the time left. A
  // deadline already past becomes 0, which checks once without blocking.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

// CORVALE_BINARY_DIR comes from test_paths.h.
std::string BinaryPath(const std::string& relative) {
  return std::string(CORVALE_BINARY_DIR) + "/" + relative;
}

// ---- Child ----

Child::Child(const std::string& path, const std::vector<std::string>& args, const ChildOptions& o) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Everything the child needs is built here: between fork and exec only
  // async-signal-safe calls are sound in a process with threads.
  const std::string file = FindInPath(path);
  // argv[0] is the path as given, not the one FindInPath resolved.
  std::vector<std::string> argvS{path};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<std::string> envS = Environment(o);
  std::vector<char*> argv = Pointers(argvS), envp = Pointers(envS);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test binary that dies must not leave its children running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect; the death signal would then never come,
    // so the child quits at once.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(o.pipes ? in[0] : null, 0);
    ::dup2(o.pipes ? out[1] : null, 1);
    if (!o.stderrPath.empty()) {
      const int err = ::open(o.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    }
    // Drops every inherited descriptor from 3 up, including the /dev/null one. The loop up to 1024
    // serves kernels without close_range.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    }
    // A blocked mask and ignored signals carry over across execve, so both are reset before it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::execve(file.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps the write end of the child's stdin and the read end of its stdout.
  in_ = Fd(in[1]);
  out_ = Fd(out[0]);
  if (pid > 0) {
    pid_ = pid;
    // A pidfd turns readable when the process exits, which Wait polls. A failed call gives Fd(-1),
    // and Wait falls back to sleeping.
    exited_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
}

Child::~Child() {
  // Only a child not yet reaped is killed and reaped here; Wait sets pid_ to -1 once it reaps.
  if (pid_ > 0) Signal(SIGKILL, 5000ms);
}

bool Child::WriteLine(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    if (!PollFor(in_.get(), POLLOUT, 10000ms)) return false;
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

// Returns the line without its newline and leaves later bytes in buf_. On end of stream or
// time-out it returns nullopt, and a partial line stays buffered.
std::optional<std::string> Child::ReadLine(Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!PollFor(out_.get(), POLLIN,
                 std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now()))) {
      return std::nullopt;
    }
    char tmp[65536];
    ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

void Child::CloseInput() {
  in_.Close();
}

// Starts with whatever ReadLine left in buf_. It returns what it has at end of stream or at the
// deadline, so a short result does not show which came first.
std::string Child::ReadAll(Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string all = std::move(buf_);
  buf_.clear();
  for (;;) {
    if (!PollFor(out_.get(), POLLIN,
                 std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now()))) {
      return all;
    }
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
    // A reaped child sets pid_ to -1 and closes its pidfd, so later Wait and Signal calls return
    // -1 and the destructor does nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exited_.Close();
      return status;
    }
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    // On time-out the child is left running and pid_ is kept, so Signal or the destructor can
    // still kill it.
    if (left.count() <= 0) return -1;
    if (exited_.valid()) {
      PollFor(exited_.get(), POLLIN, left);
    } else {
      // Without a process descriptor (an old kernel) there is no event to
      // wait on short of taking SIGCHLD from the test runner.
      std::this_thread::sleep_for(std::min(left, Ms(5)));
    }
  }
}

// Signal 0 sends nothing and only checks the process, so Signal(0) means waiting up to limit and
// killing the child if it has not exited. After that fallback the result is -1 even though the
// child was reaped.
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

// Output is taken only on exit status 0; a signal, a nonzero code or a time-out gives nullopt.
// Closing stdin first lets a program that reads it see end of input.
std::optional<std::string> RunCapture(const std::vector<std::string>& argv) {
  ChildOptions o;
  o.stderrPath = "/dev/null";
  Child c(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  if (!c.ok()) return std::nullopt;
  c.CloseInput();
  std::string out = c.ReadAll(10000ms);
  const int st = c.Signal(0);
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

bool Run(const std::vector<std::string>& argv) {
  ChildOptions o;
  o.pipes = false;
  o.stderrPath = "/dev/null";
  Child c(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  const int st = c.Signal(0);
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

RunOutcome RunToEnd(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, Ms limit) {
  TempDir dir;
  const std::string errPath = dir.path() + "/stderr";
  RunOutcome r;
  {
    // The inner scope ends the Child, killing a child that outran limit, before the stderr file is
    // read. Otherwise it could still be written to.
    Child c(path, args, {.env = env, .ownEnv = true, .stderrPath = errPath});
    c.CloseInput();
    r.out = c.ReadAll(limit);
    const int st = c.Wait(limit);
    // A non-fatal gtest check: the outcome is still returned, and status stays as RunOutcome
    // initialises it.
    EXPECT_NE(st, -1) << path << " did not finish in time";
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  }
  r.err = ReadAll(errPath);
  return r;
}

// ---- RelayProcess ----

RelayProcess::RelayProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& stderrPath) {
  // "-allow-plaintext" is put ahead of the caller's arguments.
  std::vector<std::string> fullArgs{"-allow-plaintext"};
  fullArgs.insert(fullArgs.end(), args.begin(), args.end());
  std::vector<std::string> fullEnv = env;
  const bool ownConfig = std::none_of(env.begin(), env.end(), [](const std::string& e) {
    return e.rfind("XDG_CONFIG_HOME=", 0) == 0;
  });
  // Unless the caller sets XDG_CONFIG_HOME, the relay gets a fresh empty directory, owned by
  // config_, as its config home.
  if (ownConfig) {
    config_ = std::make_unique<TempDir>();
    fullEnv.push_back("XDG_CONFIG_HOME=" + config_->path());
  }
  child_ = std::make_unique<Child>(BinaryPath("app/relay/corvale-relay"), fullArgs,
                                   ChildOptions{.env = fullEnv, .stderrPath = stderrPath});
  // The relay's first stdout line is its join string. If it does not arrive within 10 s both join
  // strings stay empty.
  auto first = child_->ReadLine(10000ms);
  if (!first) return;
  secureJoin_ = join_ = *first;
  // Only the exact argument "-allow-plaintext=false" counts as turning plaintext off. In plaintext
  // mode a second line is read as join_, while secureJoin_ keeps the first.
  const bool plaintext =
      std::find(args.begin(), args.end(), "-allow-plaintext=false") == args.end();
  if (plaintext) {
    if (auto second = child_->ReadLine(10000ms)) join_ = *second;
  }
}

}  // namespace corvale::testing
