// The client's pure parts: texts, address forms, the log and a fresh snapshot.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace corvale::client {
namespace {

// Values 0 to 3 map to their names; any other value, such as 7 or -1, reads "disconnected".
TEST(ClientText, StatusString) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {{0, "connecting"}, {1, "connected"},    {2, "disconnected"},
               {3, "denied"},     {7, "disconnected"}, {-1, "disconnected"}};
  for (const auto& c : cases)
    EXPECT_EQ(String(static_cast<ConnStatus>(c.value)), c.text) << c.value;
}

TEST(ClientText, FormatLocalAddr) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1:25565", ":25565"},
      {"localhost:25565", ":25565"},
      {"[::1]:8080", ":8080"},
      {"10.0.0.5:22", "10.0.0.5:22"},
      {"192.168.1.20:80", "192.168.1.20:80"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:", ":"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLocalAddr(c.in), c.out) << c.in;
}

// RelayHost is the host of host:port with IPv6 brackets removed. It is empty when there is no
// port, when there are extra colons, or when text follows the closing bracket. RelayAddr always
// keeps the raw string.
TEST(ClientText, RelayHostInSnapshot) {
  struct Case {
    const char* relay;
    const char* host;
  } cases[] = {
      {"1.2.3.4:7777", "1.2.3.4"},
      {"[::1]:7777", "::1"},
      {"1.2.3.4", ""},
      {"relay.example:443", "relay.example"},
      {"a:b:c", ""},
      {"[::1]", ""},
      {"[::1]x:1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Relay = c.relay;
    auto s = Client::New(cfg)->Snapshot();
    EXPECT_EQ(s.RelayHost, c.host) << c.relay;
    EXPECT_EQ(s.RelayAddr, c.relay);
  }
}

// The port is read from the leading digits after the colon, so "12ab" gives 12. No leading digit,
// or a value above 65535, gives 0. With no port part at all (empty input, no colon, nothing after
// the colon, or unbracketed extra colons) the result is nullopt.
TEST(ClientText, PublicPortFromBound) {
  struct Case {
    const char* bound;
    std::optional<std::uint16_t> port;  // nullopt: left unchanged
  } cases[] = {
      {"0.0.0.0:40001", 40001},
      {"[::]:25565", 25565},
      {"h:65535", 65535},
      {"h:65536", 0},
      {"[::1]:70000", 0},
      {"h:12ab", 12},
      {"h:ab12", 0},
      {"h:99999999999999999999", 0},
      {"", std::nullopt},
      {"host", std::nullopt},
      {"host:", std::nullopt},
      {"a:b:c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::portFromBound(c.bound), c.port) << c.bound;
}

TEST(ClientState, FreshSnapshot) {
  Config cfg;
  cfg.Relay = "1.2.3.4:7777";
  auto s = Client::New(cfg)->Snapshot();
  EXPECT_EQ(s.Status, StatusConnecting);
  EXPECT_EQ(s.StatusMsg, "");
  EXPECT_TRUE(s.Tunnels.empty());
  EXPECT_TRUE(s.Logs.empty());
  EXPECT_EQ(s.BytesUp, 0u);
  EXPECT_EQ(s.BytesDown, 0u);
  EXPECT_EQ(s.RelayAddr, "1.2.3.4:7777");
}

TEST(ClientState, LogKeepsNewest200WithClock) {
  auto client = Client::New(Config{"127.0.0.1:1", "", "x"});
  detail::Core& core = detail::Access::core(*client);
  for (int i = 0; i < 201; ++i) core.log("line " + std::to_string(i));
  auto logs = client->Snapshot().Logs;
  ASSERT_EQ(logs.size(), logLimit);
  std::regex form(R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d line 1$)");
  EXPECT_TRUE(std::regex_match(logs.front(), form)) << logs.front();
  EXPECT_TRUE(logs.back().ends_with(" line 200")) << logs.back();

  // A hostile relay's text cannot make one line huge.
  core.log(std::string(100000, 'x'));
  // A 100000-character entry must be cut to under 2000 bytes.
  EXPECT_LT(client->Snapshot().Logs.back().size(), 2000u);
}

}  // namespace
}  // namespace corvale::client
