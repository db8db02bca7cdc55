// The relay's side of the wire as tests write it: one builder per message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/proto.h"

namespace corvale::testing {

proto::ServerMsg HelloOk();
proto::ServerMsg TunnelOk(std::uint32_t tid, std::string bound, std::string slug = "s");
proto::ServerMsg TunnelDeny(std::uint32_t tid, std::string reason);
proto::ServerMsg NewTcp(std::uint64_t conn, std::uint32_t tid,
                        std::string peer = "203.0.113.9:5555");
proto::ServerMsg TcpData(std::uint64_t conn, proto::Bytes data);
proto::ServerMsg TcpData(std::uint64_t conn, std::string_view data);
proto::ServerMsg TcpClose(std::uint64_t conn);
proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, proto::Bytes data);
proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, std::string_view data);
proto::ServerMsg Ping();

// The message as one frame on the wire; empty when it cannot be encoded.
std::string Frame(const proto::ServerMsg& m);
// Payload bytes as text ("" when absent).
std::string Str(const std::optional<proto::Bytes>& b);

}  // namespace corvale::testing
