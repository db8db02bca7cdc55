// Both sides of the wire as tests write them: one builder per message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/proto.h"

namespace corvale::testing {

proto::ServerMsg HelloOk();
proto::ServerMsg HelloDeny(std::string reason);
proto::ServerMsg TunnelOk(std::uint32_t tid, std::string bound, std::string slug = "s");
proto::ServerMsg TunnelDeny(std::uint32_t tid, std::string reason);
proto::ServerMsg NewTcp(std::uint64_t conn, std::uint32_t tid,
                        std::string peer = "203.0.113.9:5555");
proto::ServerMsg TcpData(std::uint64_t conn, proto::Bytes data);
proto::ServerMsg TcpData(std::uint64_t conn, std::string_view data);
proto::ServerMsg TcpClose(std::uint64_t conn);
proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, proto::Bytes data);
proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, std::string_view data);
proto::ServerMsg TcpAck(std::uint64_t conn, std::uint32_t bytes);
proto::ServerMsg Ping();

// The agent's side.
namespace agent {
proto::ClientMsg Hello(std::optional<std::string> secret, std::string name,
                       std::uint32_t version = proto::ProtoVersion);
proto::ClientMsg Open(std::uint32_t tid, std::string proto, std::uint16_t port = 0);
proto::ClientMsg CloseTunnel(std::uint32_t tid);
proto::ClientMsg TcpData(std::uint64_t conn, std::string_view data);
proto::ClientMsg TcpClose(std::uint64_t conn);
proto::ClientMsg UdpData(std::uint32_t tid, std::string peer, std::string_view data);
proto::ClientMsg Flow(std::uint32_t window);
proto::ClientMsg TcpAck(std::uint64_t conn, std::uint32_t bytes);
proto::ClientMsg Pong();
}  // namespace agent

// The message as one frame on the wire; empty when it cannot be encoded.
std::string Frame(const proto::ServerMsg& m);
// Payload bytes as text ("" when absent).
std::string Str(const std::optional<proto::Bytes>& b);

}  // namespace corvale::testing
