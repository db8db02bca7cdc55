// Test doubles that are real network parties on loopback: a scripted relay
// (speaks the wire protocol's relay side, frame by frame, as the test says)
// and a running client. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "client/client.h"
#include "client/core.h"
#include "proto/proto.h"
#include "support/messages.h"
#include "support/tcp_server.h"

namespace corvale::client::testing {

using namespace corvale::testing;

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

inline constexpr ms kWait = 10s;  // generous bound on any single expected event

// True when fd becomes readable within limit.
bool readable(int fd, ms limit);

// One agent connection as the relay sees it.
class AgentConn {
 public:
  explicit AgentConn(tcp::socket s);

  // Next frame body; nullopt on timeout or end of stream.
  std::optional<proto::Bytes> ReadBody(ms limit = kWait);
  // Next message; a test failure when none arrives.
  proto::ClientMsg Read(ms limit = kWait);
  // Reads messages until pred holds for one (returned), skipping others.
  std::optional<proto::ClientMsg> ReadUntil(
      const std::function<bool(const proto::ClientMsg&)>& pred, ms limit = kWait);
  // True when the agent closes the connection within limit (frames before
  // the end are discarded).
  bool WaitClosed(ms limit = kWait);

  void Send(const proto::ServerMsg& m);
  void SendAll(const std::vector<proto::ServerMsg>& ms);  // in one write
  bool SendRaw(const proto::Bytes& bytes);                // false once the agent has closed
  void Close();

  // Sends Ping and waits for the Pong: everything sent before has been
  // handled by the agent's event loop. Messages before the Pong are returned.
  std::vector<proto::ClientMsg> Barrier(ms limit = kWait);

 private:
  asio::io_context ioc_;  // unused, sockets need one
  tcp::socket sock_;
  proto::Bytes buf_;
};

class ScriptedRelay {
 public:
  ScriptedRelay();
  std::string Addr() const;
  std::unique_ptr<AgentConn> Accept(ms limit = kWait);
  // True when no agent has connected (or is connecting) right now.
  bool NoPendingConnection();
  // Accept, read Hello, answer HelloOk.
  std::unique_ptr<AgentConn> AcceptReady(ms limit = kWait);

 private:
  asio::io_context ioc_;
  tcp::acceptor acc_;
};

// A client whose Run executes on its own thread; stopped and joined on
// destruction.
class RunningClient {
 public:
  explicit RunningClient(Config cfg);
  ~RunningClient();
  Client& operator*() { return *client_; }
  Client* operator->() { return client_.get(); }
  detail::Core& core() { return detail::Access::core(*client_); }
  // Waits until some log line contains text.
  bool WaitLog(const std::string& text, ms limit = kWait);
  bool Stop(ms limit = kWait);  // request stop, wait for Run to return
  std::optional<Status> Result(ms limit = kWait);

 private:
  std::shared_ptr<Client> client_;
  std::future<Status> done_;
  std::jthread thread_;
};

Config relayConfig(const ScriptedRelay& relay, std::string secret = "",
                   std::string name = "tester");

// Adds tunnels and consumes their OpenTunnel frames; returns the new ids.
std::vector<std::uint32_t> addTunnels(RunningClient& c, AgentConn& a,
                                      const std::vector<CmdAddTunnel>& cmds);

// A loopback port with nothing listening on it.
std::string deadTcpAddr();

proto::Bytes randomBytes(std::size_t n, std::uint32_t seed);
std::uint64_t fnv1a(const proto::Bytes& b, std::uint64_t h = 1469598103934665603ull);

}  // namespace corvale::client::testing
