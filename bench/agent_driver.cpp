// Headless agent for the benchmarks: the tunnel client without the terminal
// interface. Connects to the relay named by a join string, opens the tunnels
// given on the command line, prints one line per open tunnel and then
// "ready", and runs until SIGINT or SIGTERM.
//
//   agent_driver [-v] JOIN tcp:127.0.0.1:5201 [udp:127.0.0.1:9000 ...]
//
// -v copies the client's activity log to standard error.
//
// Output (stdout, line-buffered):
//   tunnel <n> tcp <public-port>
//   ready
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "cfg/join.h"
#include "client/client.h"
#include "sys/process.h"

using namespace corvale;

namespace {

struct Want {
  std::string proto;  // "Tcp" / "Udp"
  std::string local;  // host:port
};

bool parseWant(const std::string& arg, Want& w) {
  auto colon = arg.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = arg.substr(0, colon);
  w.local = arg.substr(colon + 1);
  if (kind == "tcp") {
    w.proto = "Tcp";
  } else if (kind == "udp") {
    w.proto = "Udp";
  } else {
    return false;
  }
  return !w.local.empty();
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool verbose = false;
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
    verbose = true;
    first = 2;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [-v] JOIN [tcp:HOST:PORT | udp:HOST:PORT]...\n", argv[0]);
    return 2;
  }
  sys::KeepDataBuffers();  // as the agent program does
  auto join = cfg::ParseJoin(argv[first]);
  if (!join) {
    std::fprintf(stderr, "agent_driver: bad join string: %s\n", join.error().text().c_str());
    return 2;
  }
  std::vector<Want> wants;
  for (int i = first + 1; i < argc; ++i) {
    Want w;
    if (!parseWant(argv[i], w)) {
      std::fprintf(stderr, "agent_driver: bad tunnel %s (want tcp:HOST:PORT or udp:HOST:PORT)\n",
                   argv[i]);
      return 2;
    }
    wants.push_back(std::move(w));
  }

  // Signals are taken by sigwait on the main thread; every other thread
  // (the client's io thread included) inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // A cv1s join string names the relay's key: without it the link would
  // silently be the plaintext one.
  client::Config cfg{join->relay, join->secret, "bench-agent"};
  cfg.RelayKey = join->relayKey;
  auto c = client::Client::New(cfg);
  std::stop_source stop;
  std::jthread io([c, token = stop.get_token()] {
    Status st = c->Run(token);
    if (!st.ok() && !st.error().Is(client::kCanceled)) {
      std::fprintf(stderr, "agent_driver: %s\n", st.error().text().c_str());
      std::_Exit(1);
    }
  });
  for (const auto& w : wants) c->Send(client::CmdAddTunnel{w.proto, 0, w.local});

  // Report the tunnels once the relay has answered for all of them. The
  // watcher polls snapshots; nothing in the client waits on it.
  std::jthread watcher([c, n = wants.size(), verbose](std::stop_token tok) {
    bool reported = false;
    std::string lastLine;
    while (!tok.stop_requested()) {
      auto snap = c->Snapshot();
      if (verbose) {
        // Lines after the last one printed (the log keeps the newest 200).
        std::size_t from = 0;
        for (std::size_t i = snap.Logs.size(); i-- > 0;) {
          if (snap.Logs[i] == lastLine) {
            from = i + 1;
            break;
          }
        }
        for (std::size_t i = from; i < snap.Logs.size(); ++i)
          std::fprintf(stderr, "%s\n", snap.Logs[i].c_str());
        if (!snap.Logs.empty()) lastLine = snap.Logs.back();
      }
      if (reported) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::size_t settled = 0;
      for (const auto& t : snap.Tunnels) settled += t.State != client::TunnelPending ? 1 : 0;
      if (snap.Tunnels.size() == n && settled == n) {
        for (const auto& t : snap.Tunnels) {
          if (t.State == client::TunnelOpen) {
            std::printf("tunnel %u %s %u\n", t.Tid, t.Proto == "Tcp" ? "tcp" : "udp", t.PublicPort);
          } else {
            std::printf("failed %u %s\n", t.Tid, t.Error.c_str());
          }
        }
        std::printf("ready\n");
        std::fflush(stdout);
        reported = true;
        if (!verbose) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  watcher.request_stop();
  stop.request_stop();
  io.join();
  return 0;
}
