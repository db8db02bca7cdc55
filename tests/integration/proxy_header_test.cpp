// PROXY headers read by a real consumer: nginx, listening with
// proxy_protocol and logging the address it was given, behind the real relay
// and agent. Also the tunnel's own counters for that connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_harness.h"

namespace corvale::testing {
namespace {

using client::ProxyHeader;

std::string FindNginx() {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/nginx";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// nginx in the foreground, one process, everything it writes in `dir`,
// answering every request on 127.0.0.1:port and logging
// "<address> <port>" from the PROXY header of each.
class Nginx {
 public:
  Nginx(const std::string& binary, const TempDir& dir, std::uint16_t port) : dir_(dir) {
    const std::string d = dir.path();
    WriteText(dir / "nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\n"
              "error_log " +
                  d + "/error.log;\npid " + d +
                  "/nginx.pid;\n"
                  "events { worker_connections 16; }\n"
                  "http {\n"
                  "  client_body_temp_path " +
                  d + "/body;\n  proxy_temp_path " + d +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  d + "/fastcgi;\n  uwsgi_temp_path " + d +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  d +
                  "/scgi;\n"
                  "  log_format peer '$proxy_protocol_addr $proxy_protocol_port';\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" +
                  std::to_string(port) +
                  " proxy_protocol;\n"
                  "    access_log " +
                  d +
                  "/access.log peer;\n"
                  "    location / { return 200 \"ok\\n\"; }\n"
                  "  }\n"
                  "}\n");
    child_ = std::make_unique<Child>(
        binary, std::vector<std::string>{"-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"},
        ChildOptions{.env = {}, .pipes = false, .stderrPath = d + "/stderr.log"});
  }
  // nginx writes its pid file once it listens.
  bool WaitReady() {
    return child_->ok() &&
           WaitUntil([&] { return std::filesystem::exists(dir_ / "nginx.pid"); }, 10000ms);
  }
  // The access log's first line, once nginx has written it.
  std::optional<std::string> FirstLogLine() {
    std::string log;
    if (!WaitUntil(
            [&] { return (log = ReadAll(dir_ / "access.log")).find('\n') != std::string::npos; }))
      return std::nullopt;
    return log.substr(0, log.find('\n'));
  }
  std::string Errors() { return ReadAll(dir_ / "error.log") + ReadAll(dir_ / "stderr.log"); }

 private:
  const TempDir& dir_;
  std::unique_ptr<Child> child_;
};

TEST(ProxyHeaderNginx, LogsThePublicClientsAddress) {
  const std::string binary = FindNginx();
  if (binary.empty()) GTEST_SKIP() << "nginx not installed (Debian package nginx-light)";
  InProcessRelay r;
  ASSERT_TRUE(r.ok()) << r.error();
  Agent a(client::Config{r.Addr(), "test-secret", "itest"});
  ASSERT_TRUE(a.WaitStatus(client::StatusConnected));

  std::uint32_t tid = 0;
  for (ProxyHeader version : {ProxyHeader::V1, ProxyHeader::V2}) {
    SCOPED_TRACE(std::string(client::String(version)));
    TempDir dir;
    const std::uint16_t local = StablePort();
    Nginx nginx(binary, dir, local);
    ASSERT_TRUE(nginx.WaitReady()) << nginx.Errors();

    a->Send(client::CmdAddTunnel{"Tcp", 0, "127.0.0.1:" + std::to_string(local), "web", version});
    auto t = a.WaitTunnel(++tid, client::TunnelOpen);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Label, "web");
    EXPECT_EQ(t->Proxy, version);

    // From an address of its own, so that it cannot be mistaken for the
    // agent's 127.0.0.1.
    Stream s = Stream::ConnectFrom("127.0.0.9", t->PublicPort);
    ASSERT_TRUE(s.ok());
    const std::uint16_t sourcePort = LocalPort(s.fd());
    ASSERT_TRUE(a.WaitFor([&](const client::Snapshot& snap) {
      return snap.Tunnels.size() == tid && snap.Tunnels.back().OpenConns == 1;
    }));
    const std::string request = "GET / HTTP/1.0\r\nHost: test\r\n\r\n";
    ASSERT_TRUE(s.WriteAll(request.data(), request.size()));
    auto reply = s.ReadToEnd();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;

    EXPECT_EQ(nginx.FirstLogLine(), "127.0.0.9 " + std::to_string(sourcePort)) << nginx.Errors();
    // The header is the agent's, not the client's: it counts in neither total.
    ASSERT_TRUE(a.WaitFor([&](const client::Snapshot& snap) {
      const client::Tunnel& row = snap.Tunnels.back();
      return row.OpenConns == 0 && row.BytesDown == request.size() && row.BytesUp == reply->size();
    })) << "tunnel counters";
  }
}

}  // namespace
}  // namespace corvale::testing
