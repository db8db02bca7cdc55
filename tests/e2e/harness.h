// Pieces for driving the real binaries: a tmux server of the test's own and
// public clients on loopback. Everything a test starts is ended by the
// destructor of the object that started it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tcp_server.h"

namespace corvale::e2e {

using namespace corvale::testing;

using Clock = std::chrono::steady_clock;

// A tmux server on a private socket with one session running `command`.
// The pane stays after the command ends so its exit can be inspected.
class Tmux {
 public:
  Tmux(const std::string& command, int width, int height);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool ok() const { return ok_; }
  // The pane's text, one line per row, without attributes.
  std::string Capture() const;
  // The same with the attributes and colours as escape sequences.
  std::string CaptureStyled() const;
  // tmux key names ("Enter", "Right", "C-c") or literal text with `literal`.
  void Keys(const std::vector<std::string>& keys) const;
  void Type(const std::string& text) const;
  // Pastes text as the terminal would: bracketed when the program asked.
  void Paste(const std::string& text) const;
  // A pane format such as "#{pane_dead}".
  std::string Query(const std::string& format) const;

  // Polls the pane until `pred` holds or `limit` passes; returns the last
  // capture and whether `pred` held.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::string& screen,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForText(const std::string& needle, std::string& screen,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::vector<std::string> Cmd(std::vector<std::string> args) const;
  std::string socket_;
  bool ok_ = false;
};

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

bool HaveTmux();

// A test that drives the agent in tmux; skipped where tmux is not installed.
class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

// Fills the custom tunnel form: TCP, the public port (blank: the relay
// chooses), 127.0.0.1:local.
void AddTcpTunnel(const Tmux& t, std::uint16_t local, const std::string& publicPort = "");

// The public port of the first open tunnel of `proto` on the screen.
int OpenPort(const std::string& screen, const std::string& proto);

std::string ReadFile(const std::string& path);

// Arguments for a relay on 127.0.0.1 with its public ports bound to loopback too.
std::vector<std::string> RelayArgs(const std::string& secret);

// Shell-quotes one argument.
std::string Quote(const std::string& s);

}  // namespace corvale::e2e
