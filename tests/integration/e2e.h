// End-to-end parties on loopback: the real tunnel client on a thread of its
// own, the relay as a real process, local echo services and a proxy that can
// cut the agent's connection without the relay noticing. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../relay/support.h"
#include "client/client.h"

namespace corvale::testing {

// The tunnel client running its connection loop until destroyed.
class Agent {
 public:
  explicit Agent(client::Config cfg);
  ~Agent();
  client::Client& operator*() { return *c_; }
  client::Client* operator->() { return c_.get(); }

  // Waits until pred holds for a snapshot; the last snapshot either way.
  bool WaitFor(const std::function<bool(const client::Snapshot&)>& pred, Ms limit = 10000ms);
  bool WaitStatus(client::ConnStatus s, Ms limit = 10000ms);
  // Waits until tunnel tid has the state; the tunnel then.
  std::optional<client::Tunnel> WaitTunnel(std::uint32_t tid, client::TunnelState st,
                                           Ms limit = 10000ms);
  // True when Run has returned.
  bool Done() const { return done_.load(); }
  const Status& Result() const { return result_; }

 private:
  std::shared_ptr<client::Client> c_;
  std::atomic<bool> done_{false};
  Status result_;
  std::jthread t_;
};

// TCP and UDP echo services on 127.0.0.1, served by one io thread. The TCP
// echo ends its side after the client ended its own.
class EchoServices {
 public:
  EchoServices();
  ~EchoServices();
  std::string TcpAddr() const;
  std::string UdpAddr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// corvale-relay started as a process; stopped with SIGTERM when destroyed.
class RelayProcess {
 public:
  // env: "NAME=value" entries set for the relay ("NAME=" clears NAME).
  explicit RelayProcess(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {});
  ~RelayProcess();
  bool ok() const { return !join_.empty(); }
  const std::string& Join() const { return join_; }
  // "host:port" from the join string.
  std::string Addr() const { return join_.substr(join_.rfind('@') + 1); }
  pid_t Pid() const { return pid_; }
  // Sends SIGTERM and waits for the exit; the exit status.
  int Stop();
  // Waits for the process to end by itself; its exit status, or -1.
  int Wait(Ms limit = 10000ms);

 private:
  pid_t pid_ = -1;
  std::string join_;
};

// Forwards TCP connections to an upstream port. Cut drops the side facing the
// connecting party while keeping the upstream side open, as a dead network
// path looks to the far end.
class CutProxy {
 public:
  explicit CutProxy(std::uint16_t upstream);
  ~CutProxy();
  std::string Addr() const;
  void Cut();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


}  // namespace corvale::testing
