/*
 * Builds the PROXY protocol header sent to a local service ahead of a forwarded TCP connection's
 * data, either as v1 text or v2 binary. EncodeProxyHeader parses both "host:port" ends, falls back
 * to a wildcard destination when that end cannot be read, and brings both ends into one family
 * before the v1 or v2 writer runs. An unreadable source gives the UNKNOWN or LOCAL form.
 */
#include "client/proxy_header.h"

#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>

#include "net/address.h"

namespace corvale::client {
namespace {

struct Endpoint {
  asio::ip::address ip;
  std::uint16_t port = 0;
};

// Returns nullopt when the text has no host:port form or its host is not an IP literal. Host names
// are not resolved.
std::optional<Endpoint> parse(std::string_view text) {
  std::string host;
  std::uint16_t port = 0;
  if (!net::SplitHostPort(text, host, port)) return std::nullopt;
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // An IPv4 client seen through a dual-stack socket is still an IPv4 client.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return Endpoint{ip, port};
}

// Both ends must be of one family; a destination of the other family is
// replaced by its stand-in in the source's family.
Endpoint sameFamily(const Endpoint& src, const Endpoint& dst) {
  if (src.ip.is_v4() == dst.ip.is_v4()) return dst;
  if (src.ip.is_v4()) return Endpoint{asio::ip::address_v4::any(), dst.port};
  return Endpoint{asio::ip::address_v6::any(), dst.port};
}

// Big-endian: port 443 (0x01BB) appends 0x01, then 0xBB.
void putPort(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

void putAddress(std::string& out, const asio::ip::address& ip) {
  if (ip.is_v4()) {
    for (auto b : ip.to_v4().to_bytes()) out += static_cast<char>(b);
  } else {
    for (auto b : ip.to_v6().to_bytes()) out += static_cast<char>(b);
  }
}

// The explicit length is needed because the literal holds a NUL byte; without it the view would
// end there.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

std::string v1(const std::optional<Endpoint>& src, const Endpoint& dst) {
  // The v1 field order is both addresses first, then both ports.
  if (!src) return "PROXY UNKNOWN\r\n";
  return std::string("PROXY ") + (src->ip.is_v4() ? "TCP4 " : "TCP6 ") + src->ip.to_string() + " " +
         dst.ip.to_string() + " " + std::to_string(src->port) + " " + std::to_string(dst.port) +
         "\r\n";
}

std::string v2(const std::optional<Endpoint>& src, const Endpoint& dst) {
  std::string out(kV2Signature);
  if (!src) {
    out += '\x20';  // version 2, LOCAL: the receiver uses the connection's own ends
    out += '\x00';  // family unspecified
    putPort(out, 0);
    return out;
  }
  const bool four = src->ip.is_v4();
  out += '\x21';                  // version 2, PROXY
  out += four ? '\x11' : '\x21';  // TCP over IPv4 / IPv6
  // Address block length: two 4-byte addresses plus two 2-byte ports make 12; two 16-byte
  // addresses plus the ports make 36.
  putPort(out, four ? 12 : 36);
  putAddress(out, src->ip);
  putAddress(out, dst.ip);
  putPort(out, src->port);
  putPort(out, dst.port);
  return out;
}

}  // namespace

std::string EncodeProxyHeader(ProxyHeader version, std::string_view source,
                              std::string_view destination) {
  // Off adds nothing, so the service sees only the connection's own bytes.
  if (version == ProxyHeader::Off) return {};
  const std::optional<Endpoint> src = parse(source);
  Endpoint dst{asio::ip::address_v4::any(), 0};
  if (auto d = parse(destination)) {
    dst = *d;
  } else if (src && src->ip.is_v6()) {
    dst.ip = asio::ip::address_v6::any();
  }
  if (src) dst = sameFamily(*src, dst);
  return version == ProxyHeader::V1 ? v1(src, dst) : v2(src, dst);
}

// Any value other than V1 or V2 reads as "off".
std::string_view String(ProxyHeader h) {
  switch (h) {
    case ProxyHeader::V1:
      return "v1";
    case ProxyHeader::V2:
      return "v2";
    default:
      return "off";
  }
}

}  // namespace corvale::client
