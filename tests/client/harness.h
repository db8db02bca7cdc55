// A running client against the scripted relay of tests/support, and the
// helpers the client's tests share. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "client/client.h"
#include "client/core.h"
#include "proto/proto.h"
#include "support/messages.h"
#include "support/running_client.h"
#include "support/scripted_relay.h"
#include "support/tcp_server.h"
#include "support/wait.h"

namespace corvale::client::testing {

using namespace corvale::testing;

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// The shared running client, with a look inside.
class RunningClient : public corvale::testing::RunningClient {
 public:
  using corvale::testing::RunningClient::RunningClient;
  detail::Core& core() { return detail::Access::core(**this); }
  // Waits until some log line contains text.
  bool WaitLog(const std::string& text, ms limit = kWait);
};

Config relayConfig(const ScriptedRelay& relay, std::string secret = "",
                   std::string name = "tester");

// The opening most tests share: a client connected to the scripted relay and
// past the handshake. A suite takes it by alias (using Udp = ConnectedClient).
class ConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(a, nullptr); }

  ScriptedRelay relay;
  RunningClient client{relayConfig(relay)};
  std::unique_ptr<AgentConn> a = relay.AcceptReady();
};

// Adds tunnels and consumes their OpenTunnel frames; returns the new ids.
std::vector<std::uint32_t> addTunnels(RunningClient& c, AgentConn& a,
                                      const std::vector<CmdAddTunnel>& cmds);

// A loopback port with nothing listening on it.
std::string deadTcpAddr();

inline proto::Bytes text(std::string_view s) {
  return proto::Bytes(s.begin(), s.end());
}
proto::Bytes randomBytes(std::size_t n, std::uint32_t seed);
std::uint64_t fnv1a(const proto::Bytes& b, std::uint64_t h = 1469598103934665603ull);

}  // namespace corvale::client::testing
