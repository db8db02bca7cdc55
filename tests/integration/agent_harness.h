// Steps with the real tunnel client (RunningClient of tests/support), and a
// proxy that can cut its connection without the relay noticing. Every wait
// is bounded.
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "support/in_process_relay.h"
#include "support/net.h"
#include "support/process.h"
#include "support/running_client.h"
#include "support/tcp_server.h"

namespace corvale::testing {

using Agent = RunningClient;

// True when a line of the snapshot's activity log holds text.
bool Logged(const client::Snapshot& s, const std::string& text);

// Adds a tunnel (public port 0: any) and waits for it to open; its public
// port, 0 when it did not open.
std::uint16_t AddOpen(Agent& a, std::uint32_t tid, const std::string& proto,
                      const std::string& local, std::uint16_t port = 0);
// Sends data through a public TCP port and expects it back unchanged, then
// ends the connection and expects the end to come back too.
void EchoThrough(std::uint16_t port, const std::string& data);

// Forwards TCP connections to an upstream port. Cut drops the side facing the
// connecting party while keeping the upstream side open, as a dead network
// path looks to the far end. It keeps a copy of every byte it passed on, and
// can alter one in flight, as a hostile network path would.
class CutProxy {
 public:
  explicit CutProxy(std::uint16_t upstream);
  ~CutProxy();
  std::string Addr() const;
  void Cut();
  // Everything passed on so far, both directions, in arrival order.
  std::string Captured();
  // Inverts one byte: the one `after` bytes past what has already gone
  // upstream (toUpstream) or back to the connecting party.
  void FlipAfter(bool toUpstream, std::uint64_t after);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace corvale::testing
