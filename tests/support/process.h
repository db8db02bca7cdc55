// Programs started by tests: a child process with bounded waits, the relay
// as a process, and throwaway folders. A test binary that dies takes its
// children with it. POSIX only.
#pragma once

#include "support/files.h"

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/net.h"

namespace corvale::testing {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVALE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVALE_TEST_SANITIZED 1
#endif
#ifdef CORVALE_TEST_SANITIZED
// The sanitizers hold freed memory back (ASan's quarantine alone is 256 MiB)
// and their shadow memory counts as resident, so a process's RSS says
// nothing there; their own leak checks stand in.
inline constexpr bool kRssMeaningful = false;
#else
inline constexpr bool kRssMeaningful = true;
#endif

// A path under the build folder.
std::string BinaryPath(const std::string& relative);

struct ChildOptions {
  // "NAME=value" entries over the test's own environment ("NAME=" removes NAME).
  std::vector<std::string> env;
  bool ownEnv = false;     // env is the whole environment
  bool pipes = true;       // standard input and output on pipes to the test; else /dev/null
  std::string stderrPath;  // takes the standard error; "" keeps the test's own (sanitizer reports
                           // reach the log)
};

// A program started with a clean slate: none of the test's descriptors,
// signal mask or handlers (a tmux server that inherited a blocked SIGCHLD
// would never learn how its panes ended). The destructor kills it.
class Child {
 public:
  // A path without '/' is looked up in PATH.
  Child(const std::string& path, const std::vector<std::string>& args, const ChildOptions& o = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool WriteLine(const std::string& line);
  // The next output line without its end; nullopt at end of output or time-out.
  std::optional<std::string> ReadLine(Ms limit = 10000ms);
  void CloseInput();
  // Everything the process writes to standard output until it ends (or limit).
  std::string ReadAll(Ms limit = 20000ms);
  // Signals the process and waits for it; its wait status, or -1 when it
  // outlived limit (it is then killed).
  int Signal(int sig, Ms limit = 10000ms);
  // Waits for the exit; the wait status, or -1 after limit.
  int Wait(Ms limit);

 private:
  pid_t pid_ = -1;
  Fd exited_;  // readable once the process has ended
  Fd in_, out_;
  std::string buf_;
};

// Runs a program to its end (killed after 10 s) and returns its standard
// output; nullopt when it could not start or ended with a non-zero status.
std::optional<std::string> RunCapture(const std::vector<std::string>& argv);
// The same with the output thrown away; true on status 0.
bool Run(const std::vector<std::string>& argv);

// How a program run to its end went: its exit code (-1 when it was killed or
// outlived its limit) and what it wrote.
struct RunOutcome {
  int status = -1;
  std::string out, err;
};
// Runs a program with exactly env as its environment and an empty standard
// input, to its end (killed after limit), collecting its output.
RunOutcome RunToEnd(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, Ms limit = 20000ms);

// Arguments for a relay on 127.0.0.1:port (0: any) whose public ports are
// StablePorts, so that a restart on the same ports races no other socket.
inline std::vector<std::string> StableRelayArgs(std::uint16_t port, const std::string& secret) {
  return {"-listen",      "127.0.0.1:" + std::to_string(port),
          "-public-host", "127.0.0.1",
          "-bind",        "127.0.0.1",
          "-ports",       StablePortRange(),
          "-secret",      secret};
}

// corvale-relay as a child, serving plaintext agents too (-allow-plaintext
// comes first, so "-allow-plaintext=false" in args turns it off again). Its
// first output line is the encrypted join string, its second the plaintext
// one. Without XDG_CONFIG_HOME in env, its key file goes to a folder of its
// own. Stopped with SIGTERM when destroyed.
class RelayProcess {
 public:
  // env as for ChildOptions; the relay's log goes to stderrPath (by default
  // nowhere: it is loud).
  explicit RelayProcess(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {},
                        const std::string& stderrPath = "/dev/null");
  ~RelayProcess() { Stop(); }
  bool ok() const { return !join_.empty(); }
  // The plaintext join string (cv1://), or with -allow-plaintext=false the encrypted one.
  const std::string& Join() const { return join_; }
  // The encrypted join string (cv1s://).
  const std::string& SecureJoin() const { return secureJoin_; }
  // "host:port" from the join string.
  std::string Addr() const {
    std::string a = join_.substr(join_.rfind('@') + 1);
    return a.substr(0, a.find('/'));
  }
  std::uint16_t Port() const { return PortOf(Addr()); }
  pid_t Pid() const { return child_->pid(); }
  Child& child() { return *child_; }
  // Sends SIGTERM and waits for the exit; the wait status, or -1 when it had
  // to be killed.
  int Stop() { return child_->Signal(SIGTERM); }
  int Kill() { return child_->Signal(SIGKILL); }
  // Waits for the process to end by itself; its wait status, or -1.
  int Wait(Ms limit = 10000ms) { return child_->Wait(limit); }

 private:
  std::unique_ptr<TempDir> config_;  // declared first: it outlives the child
  std::unique_ptr<Child> child_;
  std::string join_;
  std::string secureJoin_;
};

}  // namespace corvale::testing
