// Address texts as the client and the relay both read them.
#include "net/address.h"

#include <gtest/gtest.h>

namespace corvale::net {
namespace {

// Each case checks whether SplitHostPort accepts the text and, when it does, which host and port
// texts it yields; the port text is passed through here without any check that it is a number.
TEST(Address, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:7777", true, "127.0.0.1", "7777"},
      {"[::1]:80", true, "::1", "80"},
      {":0", true, "", "0"},
      {"relay.example:", true, "relay.example", ""},
      {"host:8x", true, "host", "8x"},  // the port is ParsePort's to judge
      {"relay.example", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:1", false, "", ""},
      {"a]:1", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start as "unchanged" so that a refused input can be shown to leave the host
    // output untouched.
    std::string host = "unchanged";
    std::string port = "unchanged";
    EXPECT_EQ(SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    } else {
      // On failure only the host output is asserted; nothing is checked about the port output.
      EXPECT_EQ(host, "unchanged") << c.in;
    }
  }
}

// The numeric overload also refuses every port that ParsePort refuses, so "host:" and "host:8x"
// succeed in the text form above but fail here, and 65536 is one past the largest 16-bit port.
TEST(Address, SplitHostPortWithNumericPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:7777", true, "127.0.0.1", 7777},
      {"[::1]:80", true, "::1", 80},
      {":0", true, "", 0},
      {"relay.example:65535", true, "relay.example", 65535},
      {"relay.example", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {"host:8x", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    EXPECT_EQ(SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

// Only plain decimal digits within 0..65535 are accepted, and leading zeros are allowed; a sign,
// empty text or a value too large even for 64 bits gives nullopt.
TEST(Address, ParsePort) {
  struct Case {
    const char* in;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},
      {"80", 80},
      {"65535", 65535},
      {"0080", 80},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"8x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // Comparing optionals checks presence first and then the value, so 0 and nullopt are told apart.
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.port) << c.in;
}

}  // namespace
}  // namespace corvale::net
