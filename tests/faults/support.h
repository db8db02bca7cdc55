// Parties for fault-injection tests, all real and on loopback: the headless
// agent (fault-agent) and corvale-relay as child processes, local TCP and UDP
// services on threads of their own, and a relay stand-in that speaks the
// relay's side of the wire as the test says. Every wait has a limit and every
// process started here is ended by its destructor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../relay/support.h"
#include "proto/proto.h"

namespace corvale::faults {

using namespace corvale::testing;
using namespace std::chrono_literals;

// A child process with its standard input and output on pipes; standard
// error is inherited unless redirected, so sanitizer reports reach the log.
class Child {
 public:
  // env replaces the environment when given; stderrPath, when given, takes
  // the standard error output instead of the test's own.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::optional<std::vector<std::string>>& env = std::nullopt, const std::string& stderrPath = "");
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
  Fd in_, out_;
  std::string buf_;
};

std::string BinaryPath(const std::string& relative);  // under the build folder

struct AgentTunnel {
  std::uint32_t tid = 0;
  int state = 0;
  std::uint16_t port = 0;
  std::string bound;
};

struct AgentSnap {
  int status = -1;
  std::string statusMsg;
  std::vector<AgentTunnel> tunnels;
  std::uint64_t up = 0, down = 0;
  long fds = -1, threads = -1, rssKiB = -1, peakRssKiB = -1;
  std::vector<std::string> logs;
  bool HasLog(const std::string& part) const;
  // Index of the newest log line holding part, or -1.
  long LastLog(const std::string& part) const;
};

// The tunnel client library in its own process (tests/faults/agent_driver.cpp).
class AgentProcess {
 public:
  // pauseMs < 0 keeps the client's own reconnect pause.
  AgentProcess(const std::string& relay, const std::string& secret, long pauseMs = -1);
  ~AgentProcess();
  bool ok() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  void Add(const std::string& proto, std::uint16_t port, const std::string& local);
  void Remove(std::uint32_t tid);
  std::optional<AgentSnap> Snap();
  // Polls snapshots until pred holds; the last snapshot either way.
  std::optional<AgentSnap> WaitFor(const std::function<bool(const AgentSnap&)>& pred, Ms limit = 10000ms);
  bool Alive();

 private:
  Child child_;
  bool ready_ = false;
};

// corvale-relay as a child; the join string is its first output line.
class RelayProcess {
 public:
  // The relay's log goes to stderrPath (by default nowhere: it is loud).
  explicit RelayProcess(const std::vector<std::string>& args, const std::string& stderrPath = "/dev/null");
  Child& child() { return *child_; }
  bool ok() const { return !join_.empty(); }
  const std::string& Join() const { return join_; }
  std::string Addr() const { return join_.substr(join_.rfind('@') + 1); }
  pid_t pid() const { return child_->pid(); }
  int Kill() { return child_->Signal(SIGKILL); }

 private:
  std::unique_ptr<Child> child_;
  std::string join_;
};

// A loopback TCP service: each accepted connection is handed to the handler
// on a thread of its own. Stop (or the destructor) closes the listener and
// every connection and joins the threads.
class TcpService {
 public:
  using Handler = std::function<void(Stream&, const std::atomic<bool>& stop)>;
  explicit TcpService(Handler h, std::uint16_t port = 0);
  ~TcpService();
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  void Stop();

  static Handler Echo();

 private:
  Listener listener_;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  struct Conn {
    std::unique_ptr<Stream> stream;  // closed only after its thread ended
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void reap(bool all);
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::thread acceptor_;
};

// Accepts TCP connections on one thread and holds them open without reading
// or writing, however many arrive. Stop closes them all.
class SilentService {
 public:
  SilentService();
  ~SilentService();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Held();
  void Stop();

 private:
  Listener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Fd> held_;
  std::thread thread_;
};

// A loopback UDP echo.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One agent connection as a relay stand-in sees it.
class RelaySide {
 public:
  explicit RelaySide(Stream s);
  bool ok() const { return s_.ok(); }
  // The next message from the agent; nullopt on time-out, end or a bad frame.
  std::optional<proto::ClientMsg> Read(Ms limit = 10000ms);
  std::optional<proto::ClientMsg> ReadUntil(const std::function<bool(const proto::ClientMsg&)>& pred,
                                            Ms limit = 10000ms);
  bool Send(const proto::ServerMsg& m);
  bool SendRaw(const std::string& bytes) { return s_.WriteAll(bytes); }
  // Sends Ping and reads until the Pong: the agent has handled everything
  // sent before. Messages before it are returned.
  std::optional<std::vector<proto::ClientMsg>> Barrier(Ms limit = 10000ms);
  void Close() { s_.Close(); }
  Stream& stream() { return s_; }

 private:
  Stream s_;
  std::string buf_;
};

// Message builders for the relay's side.
proto::ServerMsg HelloOk();
proto::ServerMsg TunnelOk(std::uint32_t tid, const std::string& bound, const std::string& slug);
proto::ServerMsg NewTcp(std::uint64_t conn, std::uint32_t tid, const std::string& peer);
proto::ServerMsg TcpData(std::uint64_t conn, const std::string& data);
proto::ServerMsg TcpClose(std::uint64_t conn);
proto::ServerMsg UdpData(std::uint32_t tid, const std::string& peer, const std::string& data);
std::string Frame(const proto::ServerMsg& m);
std::string Str(const std::optional<proto::Bytes>& b);

}  // namespace corvale::faults
