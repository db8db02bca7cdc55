// Parties for fault-injection tests, all real and on loopback: the headless
// agent (fault-agent) as a child process and a service that never answers
// (the relay stand-in is the scripted relay of tests/support).
// Every wait has a limit and every process started here is ended by its
// destructor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "support/messages.h"
#include "support/net.h"
#include "support/process.h"
#include "support/scripted_relay.h"
#include "support/tcp_server.h"

namespace corvale::faults {

using namespace corvale::testing;
using namespace std::chrono_literals;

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

// Prints the agent's descriptors, threads and resident memory before and after.
void Report(const char* what, const AgentSnap& before, const AgentSnap& after);

// The tunnel client library in its own process (tests/faults/agent_driver.cpp).
class AgentProcess {
 public:
  // pauseMs < 0 keeps the client's own reconnect pause.
  AgentProcess(const std::string& relay, const std::string& secret, long pauseMs = -1);
  ~AgentProcess();
  bool ok() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  void Add(const std::string& proto, std::uint16_t port, const std::string& local);
  std::optional<AgentSnap> Snap();
  // Polls snapshots until pred holds; the last snapshot either way.
  std::optional<AgentSnap> WaitFor(const std::function<bool(const AgentSnap&)>& pred,
                                   Ms limit = 10000ms);
  bool Alive();

 private:
  Child child_;
  bool ready_ = false;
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

}  // namespace corvale::faults
