// Pieces for driving the real binaries in tmux (support/tmux.h) and public
// clients on loopback. Everything a test starts is ended by the
// destructor of the object that started it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tcp_server.h"
#include "support/tmux.h"

namespace corvale::e2e {

using namespace corvale::testing;

using Clock = std::chrono::steady_clock;

// Sends `msg` over TCP to 127.0.0.1:port and returns what comes back
// (as many bytes as were sent), or "" on failure or after `limit`.
std::string TcpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same for one UDP datagram; retried a few times within `limit`, since
// the first datagram may arrive before the relay's side is ready.
std::string UdpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// The agent with a configuration folder of its own and no join string or
// sign-up URL from the environment, as a shell command; `env` holds extra
// "NAME=value" words. The shell records the agent's exit status in the
// folder (tmux's own record of it may come late).
std::string AgentCommand(const TempDir& home, const std::string& args = "",
                         const std::string& env = "");

// Fills the custom tunnel form: TCP, the public port (blank: the relay
// chooses), 127.0.0.1:local.
void AddTcpTunnel(const Tmux& t, std::uint16_t local, const std::string& publicPort = "");

// The public port of the first open tunnel of `proto` on the screen.
int OpenPort(const std::string& screen, const std::string& proto);

// Arguments for a relay on 127.0.0.1 with its public ports bound to loopback too.
std::vector<std::string> RelayArgs(const std::string& secret);

// Shell-quotes one argument.
std::string Quote(const std::string& s);

}  // namespace corvale::e2e
