// corvale-relay: prints its join string as the first line of standard output
// (and, with -allow-plaintext, the plaintext one as the second), then serves
// agents until SIGINT or SIGTERM (Ctrl+C or Ctrl+Break on Windows); events go
// to standard error. A stop ends every agent's connection in order and exits
// within 5 s; a second signal stops at once.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "relay/cli.h"
#include "relay/relay.h"
#include "relay/secret_store.h"
#include "sys/process.h"
#include "sys/sys.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

using namespace corvale;

namespace {

// Every public connection is a descriptor: take all the system allows.
void raiseDescriptorLimit() {
#ifndef _WIN32
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
#endif
}

// A failure to start: said on standard error, exit status 1.
int startFailed(const Error& e) {
  std::cerr << "corvale-relay: " << e.text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  sys::DisableCoreDumps();  // the process holds the secret
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = argc > 0 ? argv[0] : "corvale-relay";
  auto cl = relay::ParseCommandLine(args);
  if (!cl) {
    std::cerr << cl.error().text() << "\n" << relay::Usage(program);
    return 2;
  }
  if (cl->Help) {
    std::cerr << relay::Usage(program);
    return 0;
  }
  // The process list shows arguments to every local user.
  for (auto [index, offset] : cl->SecretAt) {
    sys::HideArgument(argv[1 + index], offset, args[index].size() - offset);
  }
  relay::Options opts = cl->Opts;
  // For tests only: a shorter ping interval, so that a journey can see the
  // agent's silence rule at work within seconds.
  if (auto ping = sys::GetEnv("CORVALE_TEST_PING_MS");
      ping && !ping->empty() && ping->size() < 9 &&
      ping->find_first_not_of("0123456789") == std::string::npos) {
    if (const long ms = std::stol(*ping); ms > 0) opts.PingInterval = std::chrono::milliseconds(ms);
  }
  if (!cl->SecretGiven) {
    std::string env = sys::GetEnv("CORVALE_RELAY_SECRET").value_or("");
    if (!env.empty()) {
      opts.Secret = env;
    } else {
      auto path = relay::SecretPath();
      if (!path) return startFailed(path.error());
      auto secret = relay::LoadOrCreateSecret(*path);
      if (!secret) return startFailed(secret.error());
      opts.Secret = *secret;
    }
  }
  if (opts.Secret.empty()) {
    std::cerr << "corvale-relay: the secret must not be empty\n";
    return 2;
  }
  // The key is kept whatever the secret's source: agents pin it, so it must
  // survive restarts.
  auto keyPath = relay::SecretPath();
  if (!keyPath) return startFailed(keyPath.error());
  auto key = relay::LoadOrCreateKey(*keyPath);
  if (!key) return startFailed(key.error());
  opts.StaticKey = *key;

  raiseDescriptorLimit();
  sys::KeepDataBuffers();
  auto r = relay::Relay::Start(std::move(opts));
  if (!r) return startFailed(r.error());
  std::cout << (*r)->JoinString() << "\n";
  if (cl->Opts.AllowPlaintext) std::cout << (*r)->PlainJoinString() << "\n";
  std::cout.flush();

  // Signals are waited for on a thread of their own, so the relay's loop
  // needs to know nothing about them.
  asio::io_context sigio;
  asio::signal_set signals(sigio, SIGINT, SIGTERM);
#ifdef SIGHUP
  signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
  signals.add(SIGBREAK);
#endif
  relay::Relay* raw = r->get();
  // However the orderly stop goes, the process is gone within 5 s.
  asio::steady_timer hardStop(sigio);
  bool stopping = false;
  std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& ec,
                                                                   int sig) {
    if (ec) return;
#ifdef SIGHUP
    if (sig == SIGHUP) {
      // Every setting comes from the command line, the environment or a key
      // file the agents have pinned: none can change under a running relay
      // without surprising someone, so a restart is the way to change them.
      raw->Log("SIGHUP ignored: nothing is re-read while running; restart to change settings");
      signals.async_wait(onSignal);
      return;
    }
#endif
    (void)sig;
    if (stopping) {
      raw->Stop();
      return;
    }
    stopping = true;
    raw->Shutdown();
    hardStop.expires_after(std::chrono::milliseconds(4500));
    hardStop.async_wait([](const asio::error_code& tec) {
      if (tec) return;
      std::fputs("corvale-relay: not stopped within 5 s: exiting now\n", stderr);
      std::_Exit(1);
    });
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  std::thread sigthread([&sigio] { sigio.run(); });
  (*r)->Run();
  sigio.stop();
  sigthread.join();
  return 0;
}
