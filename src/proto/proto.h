// The relay wire protocol: length-prefixed MessagePack frames.
//
// Agent side: ClientMsg is written, ServerMsg is read.
// Relay side: ServerMsg is written, ClientMsg is read (same codec rules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvale::proto {

inline constexpr std::uint32_t ProtoVersion = 1;
inline constexpr std::uint32_t MaxFrame = 1048576;

// A tunnel's transport: "Tcp" or "Udp".
using Proto = std::string;
using Bytes = std::vector<std::uint8_t>;

// Error kinds for identity checks (Error::Is).
inline constexpr std::string_view kEOF = "eof";                       // text "EOF"
inline constexpr std::string_view kUnexpectedEOF = "unexpected_eof";  // text "unexpected EOF"

struct Hello {
  std::uint32_t Version = 0;
  std::optional<std::string> Secret;
  std::string Name;

  bool operator==(const Hello&) const = default;
};
struct HelloOk {
  std::uint32_t Version = 0;
  // Extension: the relay offers per-connection flow control and names the
  // bytes per connection it accepts unacknowledged (see docs/protocol.md).
  std::optional<std::uint32_t> FlowWindow = std::nullopt;

  bool operator==(const HelloOk&) const = default;
};
struct HelloDeny {
  std::string Reason;

  bool operator==(const HelloDeny&) const = default;
};
struct OpenTunnel {
  std::uint32_t Tid = 0;
  std::string Proto;
  std::uint16_t PublicPort = 0;

  bool operator==(const OpenTunnel&) const = default;
};
struct TunnelOk {
  std::uint32_t Tid = 0;
  std::string Bound;
  std::string Slug;

  bool operator==(const TunnelOk&) const = default;
};
struct TunnelDeny {
  std::uint32_t Tid = 0;
  std::string Reason;

  bool operator==(const TunnelDeny&) const = default;
};
struct CloseTunnel {
  std::uint32_t Tid = 0;

  bool operator==(const CloseTunnel&) const = default;
};
struct NewTcpConn {
  std::uint64_t Conn = 0;
  std::uint32_t Tid = 0;
  std::string Peer;

  bool operator==(const NewTcpConn&) const = default;
};
struct TcpData {
  std::uint64_t Conn = 0;
  std::optional<Bytes> Data;  // absent is written as nil, present-but-empty as c4 00

  bool operator==(const TcpData&) const = default;
};
struct TcpClose {
  std::uint64_t Conn = 0;

  bool operator==(const TcpClose&) const = default;
};
struct UdpData {
  std::uint32_t Tid = 0;
  std::string Peer;
  std::optional<Bytes> Data;

  bool operator==(const UdpData&) const = default;
};

// Extension messages, sent only to a peer that opted in (docs/protocol.md).
// Flow: the agent turns flow control on and names its own window.
struct Flow {
  std::uint32_t Window = 0;

  bool operator==(const Flow&) const = default;
};
// TcpAck: the receiver has handed Bytes more bytes of Conn to its local end.
struct TcpAck {
  std::uint64_t Conn = 0;
  std::uint32_t Bytes = 0;

  bool operator==(const TcpAck&) const = default;
};

// One message from the agent: exactly one slot set, or only Pong.
struct ClientMsg {
  std::optional<proto::Hello> Hello;
  std::optional<proto::OpenTunnel> OpenTunnel;
  std::optional<proto::CloseTunnel> CloseTunnel;
  std::optional<proto::TcpData> TcpData;
  std::optional<proto::TcpClose> TcpClose;
  std::optional<proto::UdpData> UdpData;
  std::optional<proto::Flow> Flow;
  std::optional<proto::TcpAck> TcpAck;
  bool Pong = false;

  bool operator==(const ClientMsg&) const = default;
};

// One message from the relay: exactly one slot set, or only Ping.
struct ServerMsg {
  std::optional<proto::HelloOk> HelloOk;
  std::optional<proto::HelloDeny> HelloDeny;
  std::optional<proto::TunnelOk> TunnelOk;
  std::optional<proto::TunnelDeny> TunnelDeny;
  std::optional<proto::NewTcpConn> NewTcpConn;
  std::optional<proto::TcpData> TcpData;
  std::optional<proto::TcpClose> TcpClose;
  std::optional<proto::UdpData> UdpData;
  std::optional<proto::TcpAck> TcpAck;
  bool Ping = false;

  bool operator==(const ServerMsg&) const = default;
};

// A plain blocking byte stream, as WriteMsg/ReadMsg see the relay connection.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data or fails.
  virtual Status Write(std::span<const std::uint8_t> data) = 0;
};
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes; 0 means end of stream.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// ---- agent side ----
Result<Bytes> marshal(const ClientMsg& m);                           // frame body
Status unmarshal(std::span<const std::uint8_t> body, ServerMsg& m);  // m is left empty on error
Status WriteMsg(ByteWriter& w, const ClientMsg& m);
Result<ServerMsg> ReadMsg(ByteReader& r);
// Appends one whole frame (length + body) to out; nothing appended on error.
Status AppendFrame(Bytes& out, const ClientMsg& m);
// As the relay's AppendFrameHead below.
Status AppendFrameHead(Bytes& out, const ClientMsg& m);

// ---- relay side ----
Result<Bytes> marshal(const ServerMsg& m);
Status unmarshal(std::span<const std::uint8_t> body, ClientMsg& m);
Status WriteMsg(ByteWriter& w, const ServerMsg& m);
Result<ClientMsg> ReadClientMsg(ByteReader& r);
Status AppendFrame(Bytes& out, const ServerMsg& m);
// For m a TcpData: appends its frame without the data bytes, which the
// encoding puts last, so that the frame can go out as this head followed by
// the data from wherever it already is.
Status AppendFrameHead(Bytes& out, const ServerMsg& m);

// ---- frames in a read-ahead buffer (for the asio sessions) ----
// Looks at the start of buf. NeedMore: not a whole frame yet (needed = total
// bytes the frame takes once its length is known, else 4). Ready: body is the
// frame's body and size = 4 + body.size() bytes to consume. The announced
// length is checked against MaxFrame before anything else is waited for.
struct FrameScan {
  enum Kind { NeedMore, Ready } kind = NeedMore;
  std::size_t needed = 4;
  std::span<const std::uint8_t> body;
};
Result<FrameScan> ScanFrame(std::span<const std::uint8_t> buf);

// "frame too large: %d"
Error FrameTooLarge(std::uint64_t n);

}  // namespace corvale::proto
