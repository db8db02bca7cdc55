// The self-hosted relay: accepts agents on one control port, checks their
// secret, opens public TCP/UDP ports on their behalf and carries the traffic of
// those ports over each agent's one connection.
//
// Threads: Run blocks on the calling thread and runs Options::Threads event
// loops (the calling thread is one of them); Stop may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "relay/admission.h"

namespace corvale::relay {

struct Options {
  std::string Listen = "0.0.0.0:7777";  // control address for agents; port 0 picks a free one
  // Host in the join string and in TunnelOk. Empty: the join string names the
  // listen host, TunnelOk the bind host (else the listen host); the machine's
  // name where those are all addresses.
  std::string PublicHost;
  std::string Secret;            // must not be empty
  std::uint16_t PortLow = 1024;  // public ports agents may ask for (inclusive)
  std::uint16_t PortHigh = 65535;
  std::string Bind;               // address for public ports; empty: all addresses
  std::uint32_t MaxTunnels = 64;  // per agent
  // How long a departed agent's public ports stay reserved for that agent (the
  // same name and instance id), so a restart gets the same addresses back; 0:
  // not at all. At most MaxKeptPorts are reserved, the oldest going first.
  std::chrono::milliseconds Grace{std::chrono::minutes(10)};
  std::size_t MaxKeptPorts = 4096;
  // The X25519 private key of the encrypted link; nullopt: a new one for this run.
  std::optional<std::array<std::uint8_t, 32>> StaticKey;
  // Also serve agents of the plaintext protocol; otherwise their Hello is
  // refused with a reason that names the encrypted link.
  bool AllowPlaintext = false;

  std::chrono::milliseconds HelloTimeout{10000};
  std::chrono::milliseconds PingInterval{15000};
  std::chrono::milliseconds SilenceLimit{45000};
  // How long a public connection may stay half-open after the agent's side ended
  // and everything was flushed to it.
  std::chrono::milliseconds Linger{10000};
  // Bytes from an agent waiting for one public client when the agent has not
  // turned flow control on; beyond it that connection alone is reset.
  std::size_t ConnBufferLimit = 4u << 20;
  // Offered to agents in HelloOk: bytes per connection an agent may send
  // unacknowledged once it turns flow control on. 1 MiB halved the bulk
  // throughput from a service over 8 streams (bench/run, bulk); 4 MiB keeps
  // it near the figure without flow control.
  std::uint32_t FlowWindow = 4u << 20;
  // Event-loop threads; each agent and its public sockets stay on one of
  // them. 0: one per core.
  std::size_t Threads = 0;
  // Public TCP connections one source address may hold open on one tunnel.
  std::size_t MaxConnsPerAddress = 64;
  // UDP peers remembered per tunnel (least recently used goes first), and how
  // long a peer is remembered without a datagram either way.
  std::size_t UdpMaxPeers = 4096;
  std::chrono::milliseconds UdpIdle{120000};
  // Encoded frames waiting for the agent; public sockets pause reading above it.
  std::size_t OutboundLimit = 1u << 20;
  // Replies are queued without waiting on top of that; an agent that lets the
  // queue grow past this is not reading and is disconnected.
  std::size_t OutboundHardLimit = 17u << 20;

  // "host:port" where GET /metrics is answered; empty: no metrics.
  std::string MetricsListen;
  // How long Shutdown waits for agents to hear the end and close their side.
  std::chrono::milliseconds StopGrace{3000};

  // Connections that have not authenticated, and how failed attempts are slowed.
  AdmissionLimits Admission;

  // Receives one line per event, without a line end. Empty: standard error.
  std::function<void(std::string_view)> Log;

  // Tests only: the agent instance id given to a plaintext connection from
  // peer ("ip:port"), standing in for the one the encrypted handshake carries.
  std::function<std::string(std::string_view peer)> TestInstanceId;
};

class Relay {
 public:
  // Binds the control port. Nothing runs until Run.
  static Result<std::unique_ptr<Relay>> Start(Options opts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "cv1s://SECRET@HOST:PORT/KEY" with the public host, the bound control
  // port and the relay's public key.
  std::string JoinString() const;
  // "cv1://SECRET@HOST:PORT": the plaintext protocol's join string.
  std::string PlainJoinString() const;
  // The bound control port.
  std::uint16_t Port() const;
  // The bound metrics port; 0 when metrics are off.
  std::uint16_t MetricsPort() const;

  // Serves until Stop.
  void Run();
  // Ends Run soon; safe from any thread, also before Run.
  void Stop();
  // Ends Run in order: stops accepting agents, public clients and scrapes,
  // ends every agent's connections and then its session with a clean close
  // once what was queued for it is written, and returns from Run when the
  // agents have closed their side or StopGrace has passed. Safe from any
  // thread; a second call changes nothing.
  void Shutdown();
  // Writes a line to the relay's log, from any thread.
  void Log(const std::string& line);

 private:
  struct Impl;
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The join string for a secret and a "host:port" (the secret percent-encoded
// where the URL's user part needs it).
std::string FormatJoin(std::string_view secret, std::string_view hostport);
// The same for the encrypted link: "cv1s://...@HOST:PORT/KEY", the public
// key in base64url.
std::string FormatSecureJoin(std::string_view secret, std::string_view hostport,
                             const std::array<std::uint8_t, 32>& publicKey);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// Equal texts, in time that does not depend on where they differ.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace corvale::relay
