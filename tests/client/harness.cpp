/*
 * Implements the client tests' shared helpers: a bounded wait on the core's log, a config aimed at
 * the scripted relay, tunnel adds that consume the relay's replies, a loopback port with no
 * listener, seeded random bytes and an FNV-1a hash for comparing payloads.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <random>

namespace corvale::client::testing {

bool RunningClient::WaitLog(const std::string& text, ms limit) {
  return core().waitLog(
      [&](const std::deque<std::string>& logs) { return CountHolding(logs, text) > 0; }, limit);
}

Config relayConfig(const ScriptedRelay& relay, std::string secret, std::string name) {
  Config c;
  c.Relay = relay.Addr();
  c.Secret = std::move(secret);
  c.Name = std::move(name);
  return c;
}

std::vector<std::uint32_t> addTunnels(RunningClient& c, AgentConn& a,
                                      const std::vector<CmdAddTunnel>& cmds) {
  std::vector<std::uint32_t> ids;
  // Sends at most 32 commands, then reads their replies before sending more. For example, 300
  // commands go out as nine batches of 32 and one of 12.
  for (std::size_t i = 0; i < cmds.size(); i += 32) {
    std::size_t n = std::min<std::size_t>(32, cmds.size() - i);
    for (std::size_t k = 0; k < n; ++k) c->Send(cmds[i + k]);
    for (std::size_t k = 0; k < n; ++k) {
      proto::ClientMsg m = a.Read();
      EXPECT_TRUE(m.OpenTunnel.has_value());
      // A reply without OpenTunnel fails the test but adds no id, so the result can be shorter
      // than cmds.
      if (m.OpenTunnel) ids.push_back(m.OpenTunnel->Tid);
    }
  }
  return ids;
}

std::string deadTcpAddr() {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. Closing the acceptor leaves nothing listening there,
  // though another socket may take the port later.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return "127.0.0.1:" + std::to_string(port);
}

proto::Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  // The same seed always yields the same bytes; each byte is the low 8 bits of one generator
  // output.
  std::mt19937 rng(seed);
  proto::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Passing an earlier result as h continues the hash across several pieces of data.
std::uint64_t fnv1a(const proto::Bytes& b, std::uint64_t h) {
  for (auto x : b) {
    h ^= x;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace corvale::client::testing
