// The relay's side of the wire, scripted frame by frame: a listener on
// loopback and each agent connection it accepts, answered as the test says.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/proto.h"
#include "support/messages.h"

namespace corvale::testing {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

inline constexpr Ms kWait = 10s;  // generous bound on any single expected event

// True when fd becomes readable within limit.
bool readable(int fd, Ms limit);

// One agent connection as the relay sees it.
class AgentConn {
 public:
  explicit AgentConn(asio::ip::tcp::socket s);

  // Next frame body; nullopt on timeout or end of stream.
  std::optional<proto::Bytes> ReadBody(Ms limit = kWait);
  // Next message; a test failure when none arrives.
  proto::ClientMsg Read(Ms limit = kWait);
  // Reads messages until pred holds for one (returned), skipping others.
  std::optional<proto::ClientMsg> ReadUntil(
      const std::function<bool(const proto::ClientMsg&)>& pred, Ms limit = kWait);
  // True when the agent closes the connection within limit (frames before
  // the end are discarded).
  bool WaitClosed(Ms limit = kWait);

  // Each false once the agent has closed or stopped reading.
  bool Send(const proto::ServerMsg& m);
  bool SendAll(const std::vector<proto::ServerMsg>& ms);  // in one write
  bool SendRaw(const proto::Bytes& bytes);
  bool SendRaw(std::string_view bytes);
  void Close();

  // Sends Ping and waits for the Pong: everything sent before has been
  // handled by the agent's event loop. Messages before the Pong are returned;
  // nullopt when no Pong came.
  std::optional<std::vector<proto::ClientMsg>> TryBarrier(Ms limit = kWait);
  // The same, a test failure when no Pong came.
  std::vector<proto::ClientMsg> Barrier(Ms limit = kWait);

 private:
  asio::io_context ioc_;  // unused, sockets need one
  asio::ip::tcp::socket sock_;
  proto::Bytes buf_;
};

class ScriptedRelay {
 public:
  ScriptedRelay();
  std::string Addr() const;
  std::unique_ptr<AgentConn> Accept(Ms limit = kWait);
  // True when no agent has connected (or is connecting) right now.
  bool NoPendingConnection();
  // Accept and read Hello, left unanswered; a test failure when that fails.
  std::unique_ptr<AgentConn> AcceptHello(Ms limit = kWait);
  // The same, answered with HelloOk.
  std::unique_ptr<AgentConn> AcceptReady(Ms limit = kWait);

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acc_;
};

}  // namespace corvale::testing
