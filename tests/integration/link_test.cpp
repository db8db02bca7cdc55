// The encrypted link: the real agent and relay over cv1s, its failures, and
// what a network path can and cannot do to it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_harness.h"
#include "cfg/join.h"
#include "common/base64.h"
#include "proto/noise.h"

namespace corvale::testing {
namespace {

using client::CmdAddTunnel;
using client::StatusConnected;
using client::TunnelOpen;

// Parses the join string with cfg::ParseJoin; a bad one records a non-fatal failure and yields a
// default Config, otherwise the config carries the relay address, secret, pinned relay key and a
// fifth field of "instance-" plus the given name.
client::Config SecureConfig(const std::string& join, const std::string& name = "link-itest") {
  auto j = cfg::ParseJoin(join);
  EXPECT_TRUE(j.ok()) << join;
  if (!j) return {};
  return client::Config{j->relay, j->secret, name, j->relayKey, "instance-" + name};
}

// Sends one datagram to the tunnel's public port and requires the identical payload back; an
// ASSERT here only leaves this helper, so the calling test goes on.
void UdpRoundTrip(std::uint16_t port, const std::string& msg) {
  Datagrams peer;
  ASSERT_TRUE(peer.SendTo(port, msg));
  auto d = peer.Recv();
  ASSERT_TRUE(d) << msg;
  EXPECT_EQ(d->first, msg);
}

// A freshly generated public key in base64url: well-formed, yet not the relay's key, so pinning it
// must fail the handshake; empty if generation fails.
std::string OtherKey() {
  auto pair = proto::noise::GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  return pair ? EncodeBase64Url(pair->pub) : std::string();
}

TEST(EncryptedLink, TunnelsWorkAndComeBackAfterARestartWithTheSameKey) {
  TempDir home;
  EchoServices local;
  const std::uint16_t port = StablePort();
  ASSERT_NE(port, 0);
  std::vector<std::string> args = StableRelayArgs(port, "link-secret");
  // Put at the front so it comes before the shared relay arguments; with it the relay turns
  // plaintext agents away.
  args.insert(args.begin(), "-allow-plaintext=false");
  // Both relay processes get the same config home, so the second reads the key the first saved
  // there.
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + home.path()};
  auto first = std::make_unique<RelayProcess>(args, env);
  ASSERT_TRUE(first->ok());
  const std::string join = first->SecureJoin();
  ASSERT_EQ(join.rfind("cv1s://link-secret@127.0.0.1:" + std::to_string(port) + "/", 0), 0u)
      << join;
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/corvale-lite/relay.toml").c_str(), &st), 0);
  // Only the owner may read or write the saved relay state.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Agent a(SecureConfig(join));
  ASSERT_TRUE(a.WaitStatus(StatusConnected));
  EXPECT_TRUE(Logged(a->Snapshot(), "encrypted link"));
  const std::uint16_t tcpPort = AddOpen(a, 1, "Tcp", local.TcpAddr());
  const std::uint16_t udpPort = AddOpen(a, 2, "Udp", local.UdpAddr());
  // Larger than one transport message and than the read-ahead, both ways.
  EchoThrough(tcpPort, Pattern(3u << 20, 7));
  // A 1200-byte datagram checks that the UDP tunnel carries a payload of that size whole.
  UdpRoundTrip(udpPort, std::string(1200, 'u'));

  // The first relay must exit 0 and be destroyed before the second binds the same port.
  EXPECT_EQ(first->Stop(), 0);
  first.reset();
  RelayProcess second(args, env);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.SecureJoin(), join);  // the key was kept

  // Each tunnel's open line must appear twice, once per relay; until then the snapshot may still
  // show the first session's open tunnels.
  ASSERT_TRUE(a.WaitFor([&](const client::Snapshot& s) {
    return s.Status == StatusConnected && s.Tunnels.size() == 2 &&
           s.Tunnels[0].State == TunnelOpen && s.Tunnels[1].State == TunnelOpen &&
           CountHolding(s.Logs, " tunnel 1 open on ") == 2 &&
           CountHolding(s.Logs, " tunnel 2 open on ") == 2;
  }));
  auto snap = a->Snapshot();
  // The restarted relay hands each tunnel the public port it had before.
  EXPECT_EQ(snap.Tunnels[0].PublicPort, tcpPort);
  EXPECT_EQ(snap.Tunnels[1].PublicPort, udpPort);
  EchoThrough(tcpPort, "after the restart");
  UdpRoundTrip(udpPort, "after the restart");
}

TEST(EncryptedLink, HandshakeFailuresAreFinal) {
  InProcessRelay r;
  ASSERT_TRUE(r.ok()) << r.error();
  struct Case {
    std::string name;
    client::Config cfg;
    std::string status;
  } cases[] = {
      {"wrong pinned key", SecureConfig(r.SecureJoin()), "relay key mismatch"},
      {"wrong secret", SecureConfig(r.SecureJoin()), "wrong secret"},
  };
  // Both cases start from a valid secure config and break exactly one thing: the pinned key here,
  // the secret below.
  cases[0].cfg.RelayKey = OtherKey();
  cases[1].cfg.Secret = "not the secret";
  for (const Case& c : cases) {
    Agent a(c.cfg);
    // Denied is expected, not a reconnect loop, for either failure; the status message names which
    // one.
    ASSERT_TRUE(a.WaitStatus(client::StatusDenied)) << c.name;
    EXPECT_EQ(a->Snapshot().StatusMsg, c.status) << c.name;
    // Run ends: no retry loop against an impostor or with a wrong secret.
    ASSERT_TRUE(WaitUntil([&] { return a.Done(); })) << c.name;
    EXPECT_TRUE(a.Result()->error().Is(client::kDenied)) << c.name;
  }
  // The relay side logs each refusal with its own cause.
  EXPECT_TRUE(r.WaitLog("refused: link: the agent pinned another relay key"));
  EXPECT_TRUE(r.WaitLog("refused: link: wrong secret"));
}

TEST(EncryptedLink, StrictRelayRefusesPlaintextAgents) {
  relay::Options o = InProcessRelay::Defaults();
  o.AllowPlaintext = false;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok()) << r.error();
  // No relay key in this config, so the agent tries a plaintext link.
  Agent a(client::Config{r.Addr(), "test-secret", "plain"});
  ASSERT_TRUE(a.WaitStatus(client::StatusDenied));
  EXPECT_NE(a->Snapshot().StatusMsg.find("requires an encrypted link"), std::string::npos)
      << a->Snapshot().StatusMsg;
  EXPECT_TRUE(r.WaitLog("requires an encrypted link"));
  // The encrypted link is served on the same port.
  Agent b(SecureConfig(r.SecureJoin(), "secure"));
  EXPECT_TRUE(b.WaitStatus(StatusConnected));
}

// One inverted byte in a transport message, in either direction: the session
// ends with an error, and the public client sees only a prefix of what it
// sent, never altered bytes.
TEST(EncryptedLink, TamperedByteEndsTheSessionAndIsNeverDelivered) {
  // Each direction gets a fresh relay, services and path, so one case's dead session cannot affect
  // the other.
  for (const bool toRelay : {true, false}) {
    SCOPED_TRACE(toRelay ? "agent to relay" : "relay to agent");
    InProcessRelay r;
    ASSERT_TRUE(r.ok()) << r.error();
    EchoServices local;
    CutProxy path(r.Port());
    client::Config cfg = SecureConfig(r.SecureJoin());
    // Routing the agent through CutProxy lets the test alter bytes on the link.
    cfg.Relay = path.Addr();
    Agent a(cfg);
    const std::uint16_t port = AddOpen(a, 1, "Tcp", local.TcpAddr());

    const std::string data = Pattern(2u << 20, 11);
    // The tamper is armed at 300 KiB, well inside the 2 MiB transfer, in the direction chosen for
    // this pass.
    path.FlipAfter(toRelay, 300 * 1024);
    Stream s = Stream::Connect(port);
    ASSERT_TRUE(s.ok());
    // Writing runs on its own thread so the echoed bytes are read while sending continues.
    std::thread writer([&] {
      s.WriteAll(data);  // fails once the session is gone
      s.ShutdownWrite();
    });
    std::string got;
    char buf[65536];
    for (;;) {
      // A return of zero or less (end, error or 10 s of silence) ends the read loop.
      const long n = s.ReadSome(buf, sizeof buf, 10000ms);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Shuts the socket before joining so a writer still stuck in WriteAll can return.
    s.Shutdown();
    writer.join();
    EXPECT_LT(got.size(), data.size());
    // Whatever arrived must equal the start of what was sent, byte for byte.
    EXPECT_TRUE(got == data.substr(0, got.size())) << "altered bytes were delivered";
    // The side that receives the tampered message is the one that rejects it: the relay for
    // agent-to-relay, the agent otherwise.
    if (toRelay) {
      EXPECT_TRUE(r.WaitLog("encrypted link: link: transport message rejected"));
    } else {
      EXPECT_TRUE(a.WaitFor([](const client::Snapshot& snap) {
        return Logged(snap, "session ended: link: transport message rejected");
      }));
    }
  }
}

// Everything that crossed the path, handshake and tunnelled data included,
// holds the secret only on a plaintext link.
TEST(EncryptedLink, SecretNeverCrossesTheWire) {
  // A distinctive secret so a match in the captured bytes cannot happen by chance.
  const std::string secret = "wire-secret-3f9c2a";
  relay::Options o = InProcessRelay::Defaults();
  o.Secret = secret;
  InProcessRelay r(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EchoServices local;
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "cv1s" : "cv1");
    CutProxy path(r.Port());
    client::Config cfg =
        encrypted ? SecureConfig(r.SecureJoin(), "wire") : client::Config{r.Addr(), secret, "wire"};
    cfg.Relay = path.Addr();
    Agent a(cfg);
    const std::uint16_t port = AddOpen(a, 1, "Tcp", local.TcpAddr());
    EchoThrough(port, "payload " + Pattern(4096, 3));
    // Captured returns every byte that crossed the path in both directions.
    const std::string wire = path.Captured();
    // More than the 4 KiB payload proves the capture includes the tunnelled data, not just the
    // handshake.
    EXPECT_GT(wire.size(), 4096u);
    // The secret must appear on the wire exactly when the link is plaintext.
    EXPECT_EQ(wire.find(secret) != std::string::npos, !encrypted);
  }
}

}  // namespace
}  // namespace corvale::testing
