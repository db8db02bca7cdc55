// Connection loop and Hello exchange against a scripted relay.
#include <gtest/gtest.h>

#include <asio/ip/host_name.hpp>

#include "harness.h"

namespace corvale::client::testing {
namespace {

// Strips the 9-character time stamp that starts every log entry; returns empty when there are no
// entries.
std::string lastLog(Client& c) {
  auto logs = c.Snapshot().Logs;
  return logs.empty() ? "" : logs.back().substr(9);  // past "HH:MM:SS "
}

// Each case uses a fresh relay and client. Only the no-secret frame is compared byte for byte; the
// others are decoded. An empty secret is sent as absent, and an empty name is replaced by the
// machine's host name.
TEST(Handshake, HelloCarriesVersionSecretAndName) {
  // The exact frame for no secret and name "pc".
  const proto::Bytes noSecret = {0x82, 0xa1, 0x74, 0xa5, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0xa1, 0x63,
                                 0x83, 0xa7, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0xce, 0x00,
                                 0x00, 0x00, 0x01, 0xa6, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0xc0,
                                 0xa4, 0x6e, 0x61, 0x6d, 0x65, 0xa2, 0x70, 0x63};
  asio::error_code ec;
  const std::string host = asio::ip::host_name(ec);
  struct Case {
    std::string secret, name;
    std::optional<std::string> wantSecret;
    std::string wantName;
  } cases[] = {
      {"", "pc", std::nullopt, "pc"},
      {"s3cret", "pc", "s3cret", "pc"},
      {"k", "", "k", host},  // empty name: the machine's host name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret + "/" + c.name);
    ScriptedRelay relay;
    RunningClient client(relayConfig(relay, c.secret, c.name));
    auto agent = relay.Accept();
    ASSERT_NE(agent, nullptr);
    auto body = agent->ReadBody();
    ASSERT_TRUE(body.has_value());
    if (c.secret.empty()) {
      EXPECT_EQ(*body, noSecret);
    }
    proto::ClientMsg m;
    ASSERT_TRUE(proto::unmarshal(*body, m).ok());
    ASSERT_TRUE(m.Hello.has_value());
    EXPECT_EQ(m.Hello->Version, 1u);
    EXPECT_EQ(m.Hello->Secret, c.wantSecret);
    EXPECT_EQ(m.Hello->Name, c.wantName);
    // Until a reply arrives, the client stays connecting with the message "connecting to <relay
    // address>".
    EXPECT_EQ(client->Snapshot().Status, StatusConnecting);
    EXPECT_EQ(client->Snapshot().StatusMsg, "connecting to " + relay.Addr());
  }
}

// HelloOk connects; cancelling while connected ends the session without an
// error and dials nothing afterwards.
TEST(Handshake, ConnectedThenCancelled) {
  ScriptedRelay relay;
  RunningClient client(relayConfig(relay));
  auto agent = relay.AcceptReady();
  ASSERT_NE(agent, nullptr);
  agent->Barrier();
  auto s = client->Snapshot();
  EXPECT_EQ(s.Status, StatusConnected);
  EXPECT_EQ(s.StatusMsg, "");
  // Exactly two entries: the dial and the connect. A successful handshake adds no other log line.
  ASSERT_EQ(s.Logs.size(), 2u);
  EXPECT_EQ(s.Logs[0].substr(9), "connecting to " + relay.Addr());
  EXPECT_EQ(s.Logs[1].substr(9), "connected");

  // Stopping a connected client makes Run return a kCanceled error. The status becomes
  // disconnected with "closed", the log ends with a plain "session ended", and the relay sees its
  // socket closed with no new dial.
  ASSERT_TRUE(client.Stop());
  auto result = client.Result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().Is(kCanceled));
  s = client->Snapshot();
  EXPECT_EQ(s.Status, StatusDisconnected);
  EXPECT_EQ(s.StatusMsg, "closed");
  EXPECT_EQ(lastLog(*client), "session ended");
  EXPECT_TRUE(agent->WaitClosed());
  EXPECT_TRUE(relay.NoPendingConnection());
}

// HelloDeny makes Run return kDenied with the relay's reason. The status becomes denied with the
// reason as its message, and no redial follows.
TEST(Handshake, DenyIsFinal) {
  ScriptedRelay relay;
  RunningClient client(relayConfig(relay));
  auto agent = relay.AcceptHello();
  ASSERT_NE(agent, nullptr);
  agent->Send(HelloDeny("bad secret"));

  auto result = client.Result();
  ASSERT_TRUE(result.has_value()) << "Run must return on HelloDeny";
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().text(), "relay denied: bad secret");
  EXPECT_TRUE(result->error().Is(kDenied));
  auto s = client->Snapshot();
  EXPECT_EQ(s.Status, StatusDenied);
  EXPECT_EQ(s.StatusMsg, "bad secret");
  EXPECT_EQ(lastLog(*client), "relay denied: bad secret");
  EXPECT_TRUE(relay.NoPendingConnection());
}

// A failed handshake of any kind is logged and retried after the pause.
TEST(Handshake, FailedHandshakeRetriesAfterPause) {
  // statusMsg nullptr means the message for that failure is not pinned; it must still be non-empty
  // and must match the last log entry.
  struct Case {
    const char* name;
    std::function<void(AgentConn&)> answer;
    const char* statusMsg;
  } cases[] = {
      {"closed before answering", [](AgentConn& a) { a.Close(); }, "relay closed the connection"},
      {"unexpected reply", [](AgentConn& a) { a.Send(TunnelOk(1, "x:1")); },
       "unexpected reply to Hello"},
      {"undecodable reply",
       [](AgentConn& a) {
         a.SendRaw({0, 0, 0, 1, 0xc1});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay;
    RunningClient client(relayConfig(relay));
    auto agent = relay.AcceptHello();
    ASSERT_NE(agent, nullptr);
    c.answer(*agent);
    ASSERT_TRUE(client.WaitLog("session ended: "));
    auto s = client->Snapshot();
    EXPECT_EQ(s.Status, StatusDisconnected);
    if (c.statusMsg != nullptr) {
      EXPECT_EQ(s.StatusMsg, c.statusMsg);
    }
    EXPECT_FALSE(s.StatusMsg.empty());
    EXPECT_EQ(lastLog(*client), "session ended: " + s.StatusMsg);

    // Compares addresses, so only the first case spends time on the retry-pause check.
    if (&c != &cases[0]) continue;  // one pause is enough
    // The pause is 3 s: no new attempt within 2 s, one within the bound.
    EXPECT_EQ(relay.Accept(2s), nullptr);
    auto again = relay.AcceptHello();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(client->Snapshot().Status, StatusConnecting);
    EXPECT_EQ(lastLog(*client), "connecting to " + relay.Addr());
  }
}

// deadTcpAddr makes the dial fail, which puts the client into the retry pause with the failure
// text as its message.
TEST(Handshake, DialFailureThenCancelDuringPause) {
  Config cfg;
  cfg.Relay = deadTcpAddr();
  cfg.Name = "t";
  RunningClient client(cfg);
  ASSERT_TRUE(client.WaitLog("connect failed: "));
  auto s = client->Snapshot();
  EXPECT_EQ(s.Status, StatusDisconnected);
  EXPECT_FALSE(s.StatusMsg.empty());
  EXPECT_EQ(lastLog(*client), "connect failed: " + s.StatusMsg);

  // Well inside the 3 s pause.
  ASSERT_TRUE(client.Stop(1500ms)) << "cancelling during the pause must end Run at once";
  auto result = client.Result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->error().Is(kCanceled));
}

// An address without a port fails at the dial, is logged like any other dial failure, and leaves
// the client disconnected.
TEST(Handshake, MalformedRelayAddressFailsTheDial) {
  Config cfg;
  cfg.Relay = "no-port-here";
  RunningClient client(cfg);
  ASSERT_TRUE(client.WaitLog("connect failed: "));
  EXPECT_EQ(client->Snapshot().Status, StatusDisconnected);
}

// A relay that never answers Hello must not keep Run from ending.
TEST(Handshake, CancelWhileWaitingForReply) {
  ScriptedRelay relay;
  RunningClient client(relayConfig(relay));
  auto agent = relay.AcceptHello();
  ASSERT_NE(agent, nullptr);
  // The relay never answers Hello, so Stop must still end Run within 2 s, close the connection and
  // leave no new dial pending.
  ASSERT_TRUE(client.Stop(2s));
  EXPECT_EQ(client->Snapshot().StatusMsg, "closed");
  EXPECT_TRUE(agent->WaitClosed());
  EXPECT_TRUE(relay.NoPendingConnection());
}

}  // namespace
}  // namespace corvale::client::testing
