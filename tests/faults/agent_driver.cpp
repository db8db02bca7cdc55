// A headless agent: the tunnel client library in a process of its own, driven
// line by line on standard input, so tests can kill its relay, flood it and
// read its descriptors, threads and memory from the outside.
//
//   usage: fault-agent RELAY SECRET [--pause-ms N]
//   input lines:   add PROTO PORT LOCAL | snap | quit
//   output blocks: "ready" once; for snap:
//     status CODE MSG / tunnel TID STATE PORT BOUND / bytes UP DOWN /
//     res FDS THREADS RSS_KIB PEAK_RSS_KIB / log LINE (oldest first) / end
// Line ends inside texts are written as "\n" so a block stays line-based.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/core.h"

namespace {

using namespace corvale;

std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

long OpenFds() {
  std::error_code ec;
  const long n = std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec), {});
  return n > 0 ? n - 1 : 0;  // less the directory being read
}

long StatusField(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void PrintSnapshot(const client::Snapshot& s) {
  std::ostringstream o;
  o << "status " << s.Status << " " << OneLine(s.StatusMsg) << "\n";
  for (const auto& t : s.Tunnels) {
    o << "tunnel " << t.Tid << " " << t.State << " " << t.PublicPort << " " << OneLine(t.Bound)
      << "\n";
  }
  o << "bytes " << s.BytesUp << " " << s.BytesDown << "\n";
  o << "res " << OpenFds() << " " << StatusField("Threads") << " " << StatusField("VmRSS") << " "
    << StatusField("VmHWM") << "\n";
  for (const auto& l : s.Logs) o << "log " << OneLine(l) << "\n";
  o << "end\n";
  std::cout << o.str() << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: fault-agent RELAY SECRET [--pause-ms N]\n";
    return 2;
  }
  client::Config cfg{argv[1], argv[2], "fault-agent"};
  long pauseMs = -1;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--pause-ms") pauseMs = std::stol(argv[i + 1]);
  }

  auto c = client::Client::New(cfg);
  if (pauseMs >= 0) {
    client::detail::Access::core(*c).reconnectPause = std::chrono::milliseconds(pauseMs);
  }
  std::jthread runner([c](std::stop_token st) { (void)c->Run(st); });
  std::cout << "ready\n" << std::flush;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "add") {
      client::CmdAddTunnel a;
      unsigned port = 0;
      in >> a.Proto >> port >> a.LocalAddr;
      a.PublicPort = static_cast<std::uint16_t>(port);
      c->Send(a);
    } else if (cmd == "snap") {
      PrintSnapshot(c->Snapshot());
    } else if (cmd == "quit") {
      break;
    }
  }
  runner.request_stop();
  runner.join();
  return 0;
}
