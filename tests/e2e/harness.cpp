/*
 * Helpers for end-to-end tests that drive the real agent in tmux. They build its shell command,
 * read the open port off a captured screen, fill the custom tunnel form and check traffic with TCP
 * and UDP round trips.
 */
#include "harness.h"

#include <regex>

#include "test_paths.h"

namespace corvale::e2e {
namespace {

constexpr const char* kAgent = CORVALE_BINARY_DIR "/app/corvale/corvale";

}  // namespace

std::string AgentCommand(const TempDir& home, const std::string& args, const std::string& env) {
  // env -u drops any join string or sign-up URL inherited from the outer shell, and both config
  // roots point at the temporary folder. The echo after ; runs whatever the agent's status and
  // writes it to exit-status.
  return "env -u CORVALE_JOIN -u CORVALE_SIGNUP XDG_CONFIG_HOME=" + Quote(home.path()) +
         " HOME=" + Quote(home.path()) + (env.empty() ? "" : " " + env) + " " + Quote(kAgent) +
         (args.empty() ? "" : " " + args) + "; echo $? > " + Quote(home.path() + "/exit-status");
}

int OpenPort(const std::string& screen, const std::string& proto) {
  // The name cell between the protocol and the address may hold anything.
  const std::regex row(proto + R"( .*?127\.0\.0\.1:(\d+) \([^)]*\) +\S+ +● open)");
  // Returns 0 when no row matches, which callers poll on as not yet open. proto goes into the
  // pattern unescaped.
  std::smatch m;
  return std::regex_search(screen, m, row) ? std::stoi(m[1]) : 0;
}

std::vector<std::string> RelayArgs(const std::string& secret) {
  return {"-listen", "127.0.0.1:0", "-bind", "127.0.0.1", "-secret", secret};
}

std::string TcpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit) {
  Stream s = Stream::Connect(port);
  if (!s.ok() || !s.WriteAll(msg)) return "";
  return s.ReadString(msg.size(), limit);
}

std::string UdpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit) {
  Datagrams peer;
  const auto deadline = Clock::now() + limit;
  // With the default 5 s limit and a 500 ms wait per try, at most about ten datagrams go out. An
  // empty reply counts as none.
  while (Clock::now() < deadline) {
    peer.SendTo(port, msg);
    // One reply is awaited for a short while before the datagram is sent
    // again: UDP may lose the first one while the relay's path is set up.
    if (auto got = peer.Recv(500ms); got && !got->first.empty()) return got->first;
  }
  return "";
}

void AddTcpTunnel(const Tmux& t, std::uint16_t local, const std::string& publicPort) {
  std::string screen;
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitForText("custom tunnel", screen)) << screen;
  t.Keys({"Tab"});
  if (!publicPort.empty()) {
    t.Type(publicPort);
    ASSERT_TRUE(t.WaitForText(publicPort + "▍", screen)) << screen;
  }
  t.Keys({"Tab", "Tab"});
  t.Type(std::to_string(local));
  // Waiting for the typed digits followed by the cursor mark shows that the field took them before
  // Enter is sent.
  ASSERT_TRUE(t.WaitForText(std::to_string(local) + "▍", screen)) << screen;
  t.Keys({"Enter"});
}

// Wraps the string in single quotes and turns each ' into '\'' (close, escaped quote, reopen).
// it's becomes 'it'\''s', and an empty string becomes ''.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace corvale::e2e
