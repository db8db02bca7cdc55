// The PROXY header's exact bytes for each version and address form.
#include <gtest/gtest.h>

#include <string>

#include "client/proxy_header.h"

namespace corvale::client {
namespace {

using namespace std::string_literals;

// Every v2 header starts with this fixed 12-byte signature. The s literal keeps the embedded NUL,
// where a string built from a plain char pointer would stop.
const std::string kSig = "\r\n\r\n\0\r\nQUIT\n"s;

// The v1 rows fix the fallbacks: a v4-mapped v6 source is written as TCP4, ends of two families
// take the source's family with the other end zeroed, an empty end becomes the zero address with
// port 0, and a host name or unparseable text gives PROXY UNKNOWN.
TEST(ProxyHeader, Bytes) {
  struct Case {
    ProxyHeader version;
    const char* source;
    const char* destination;
    std::string bytes;
  } cases[] = {
      {ProxyHeader::Off, "127.0.0.9:5555", "127.0.0.1:25565", ""},
      {ProxyHeader::V1, "127.0.0.9:5555", "127.0.0.1:25565",
       "PROXY TCP4 127.0.0.9 127.0.0.1 5555 25565\r\n"},
      {ProxyHeader::V1, "[2001:db8::1]:443", "[::1]:8080",
       "PROXY TCP6 2001:db8::1 ::1 443 8080\r\n"},
      // A v4 client seen through a dual-stack socket, and ends of two families.
      {ProxyHeader::V1, "[::ffff:10.0.0.1]:1", "127.0.0.1:2",
       "PROXY TCP4 10.0.0.1 127.0.0.1 1 2\r\n"},
      {ProxyHeader::V1, "1.2.3.4:1", "[::1]:2", "PROXY TCP4 1.2.3.4 0.0.0.0 1 2\r\n"},
      {ProxyHeader::V1, "[::2]:1", "", "PROXY TCP6 ::2 :: 1 0\r\n"},
      {ProxyHeader::V1, "not an address", "127.0.0.1:2", "PROXY UNKNOWN\r\n"},
      {ProxyHeader::V1, "localhost:80", "127.0.0.1:2", "PROXY UNKNOWN\r\n"},
      {ProxyHeader::V2, "127.0.0.9:5555", "127.0.0.1:25565",
       kSig + "\x21\x11\x00\x0c"s + "\x7f\x00\x00\x09\x7f\x00\x00\x01"s + "\x15\xb3\x63\xdd"s},
      {ProxyHeader::V2, "[2001:db8::1]:443", "[::1]:8080",
       kSig + "\x21\x21\x00\x24"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s +
           std::string(15, '\0') + "\x01"s + "\x01\xbb\x1f\x90"s},
      {ProxyHeader::V2, "", "127.0.0.1:2", kSig + "\x20\x00\x00\x00"s},
  };
  // Checks every row, naming the version and both ends on failure so the mismatched row can be
  // found.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeProxyHeader(c.version, c.source, c.destination), c.bytes)
        << String(c.version) << " " << c.source << " -> " << c.destination;
  }
}

}  // namespace
}  // namespace corvale::client
