// The tunnel client: keeps one connection to the relay alive, holds the
// tunnel table and forwards TCP connections and UDP datagrams between the
// relay and local services.
//
// Threads: Run blocks on the thread that calls it (all network work happens
// there); New, Send and Snapshot are safe from any other thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "proto/proto.h"

namespace corvale::client {

namespace detail {
struct Access;
}

// The newest log lines kept.
inline constexpr std::size_t logLimit = 200;

// Error kinds for identity checks (Error::Is).
inline constexpr std::string_view kDenied = "relay_denied";  // the relay refused the agent
inline constexpr std::string_view kCanceled = "canceled";    // the token was cancelled

// "relay denied: " + reason. Ends Run for good.
Error deniedErr(std::string_view reason);

struct Config {
  std::string Relay;   // "host:port" (host may be a bracketed IPv6 literal)
  std::string Secret;  // may be empty: Hello then carries no secret
  std::string Name;    // empty: New fills in the machine's host name
  // The relay's public key from a cv1s join string (43 base64url characters):
  // the link is encrypted and the relay must prove it holds this key. Empty:
  // the plaintext protocol.
  std::string RelayKey{};
  std::string InstanceId{};  // sent inside the encrypted handshake; may be empty
  // How long the relay may take to answer the encrypted handshake and Hello;
  // a listener that never answers is then a failed attempt.
  std::chrono::milliseconds HelloLimit{10000};
  // How long a relay that has pinged in this session may then stay silent
  // before the session counts as dead (one that never pings is not cut off).
  std::chrono::milliseconds SilenceLimit{45000};
};

enum ConnStatus : int {
  StatusConnecting = 0,
  StatusConnected = 1,
  StatusDisconnected = 2,
  StatusDenied = 3,
};
// "connecting", "connected", "denied"; every other value "disconnected".
std::string String(ConnStatus s);

enum TunnelState : int {
  TunnelPending = 0,
  TunnelOpen = 1,
  TunnelFailed = 2,
};

// A header sent to the local service before any data of a forwarded TCP
// connection, carrying the public client's address (PROXY protocol).
enum class ProxyHeader : std::uint8_t { Off = 0, V1 = 1, V2 = 2 };
// "off", "v1", "v2".
std::string_view String(ProxyHeader h);

struct Tunnel {
  std::uint32_t Tid = 0;
  proto::Proto Proto;
  std::uint16_t PublicPort = 0;
  std::string LocalAddr;
  TunnelState State = TunnelPending;
  std::string Bound;
  std::string Slug;
  std::string Error;
  std::uint32_t Conns = 0;      // connections (or UDP peers) since it opened
  std::uint32_t OpenConns = 0;  // open now
  std::uint64_t BytesUp = 0;    // from the local service to the relay
  std::uint64_t BytesDown = 0;  // from the relay to the local service
  std::string Label{};          // the preset's name or the custom label
  ProxyHeader Proxy = ProxyHeader::Off;
  // Why the last dial of the local service failed (a refused datagram for
  // UDP); empty once one succeeds.
  std::string DialError{};
};

struct Snapshot {
  std::string RelayAddr;
  std::string RelayHost;  // empty when RelayAddr has no host:port form
  ConnStatus Status = StatusConnecting;
  std::string StatusMsg;
  std::vector<Tunnel> Tunnels;
  std::vector<std::string> Logs;  // oldest first, at most logLimit
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
};

struct CmdAddTunnel {
  proto::Proto Proto;            // "Tcp" or "Udp", passed on unchanged
  std::uint16_t PublicPort = 0;  // 0: the relay chooses
  std::string LocalAddr;         // "host:port"
  std::string Label{};           // shown on the tunnel's row; saved with it
  ProxyHeader Proxy = ProxyHeader::Off;
};
struct CmdRemoveTunnel {
  std::uint32_t Tid = 0;
};
using Command = std::variant<CmdAddTunnel, CmdRemoveTunnel>;

class Client {
 public:
  // Copies cfg; starts nothing.
  static std::shared_ptr<Client> New(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The connection loop. Returns when the token is cancelled (an error of
  // kind kCanceled) or when the relay refuses the agent (kind kDenied).
  // Call once.
  Status Run(std::stop_token token);

  // Queues a command without waiting; dropped when 32 are already waiting.
  void Send(Command cmd);

  // A self-contained copy of the state.
  client::Snapshot Snapshot() const;

  // Adds a line to the activity log, stamped like the client's own.
  void Log(std::string line);

 private:
  friend struct detail::Access;  // the client's own units and tests
  struct Impl;
  explicit Client(Config cfg);
  std::unique_ptr<Impl> impl_;
};

// Short display form of a local address: "127.0.0.1:", "[::1]:" and
// "localhost:" become ":"; anything else is returned unchanged.
std::string formatLocalAddr(std::string_view addr);

}  // namespace corvale::client
