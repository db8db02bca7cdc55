// Frame bodies: encoding ClientMsg/ServerMsg and decoding them back, for both
// ends of the connection.
#include <algorithm>
#include <string_view>
#include <type_traits>

#include "common/text.h"
#include "proto/msgpack_reader.h"
#include "proto/msgpack_writer.h"
#include "proto/proto.h"

namespace corvale::proto {
namespace {

using detail::CountSink;
using detail::Encoder;
using detail::Envelope;
using detail::Reader;
using detail::View;

// Stands for "no record": Pong and Ping carry no "c".
struct NoRecord {};
constexpr const NoRecord* kNoRecord = nullptr;

// Calls fn(name, record*) for the one message m carries, testing the slots in
// their fixed order; false when nothing is set.
template <class Fn>
bool ForMessage(const ClientMsg& m, Fn&& fn) {
  if (m.Hello) return fn("Hello", &*m.Hello), true;
  if (m.OpenTunnel) return fn("OpenTunnel", &*m.OpenTunnel), true;
  if (m.CloseTunnel) return fn("CloseTunnel", &*m.CloseTunnel), true;
  if (m.TcpData) return fn("TcpData", &*m.TcpData), true;
  if (m.TcpClose) return fn("TcpClose", &*m.TcpClose), true;
  if (m.UdpData) return fn("UdpData", &*m.UdpData), true;
  if (m.Flow) return fn("Flow", &*m.Flow), true;
  if (m.TcpAck) return fn("TcpAck", &*m.TcpAck), true;
  if (m.Pong) return fn("Pong", kNoRecord), true;
  return false;
}
template <class Fn>
bool ForMessage(const ServerMsg& m, Fn&& fn) {
  if (m.HelloOk) return fn("HelloOk", &*m.HelloOk), true;
  if (m.HelloDeny) return fn("HelloDeny", &*m.HelloDeny), true;
  if (m.TunnelOk) return fn("TunnelOk", &*m.TunnelOk), true;
  if (m.TunnelDeny) return fn("TunnelDeny", &*m.TunnelDeny), true;
  if (m.NewTcpConn) return fn("NewTcpConn", &*m.NewTcpConn), true;
  if (m.TcpData) return fn("TcpData", &*m.TcpData), true;
  if (m.TcpClose) return fn("TcpClose", &*m.TcpClose), true;
  if (m.UdpData) return fn("UdpData", &*m.UdpData), true;
  if (m.TcpAck) return fn("TcpAck", &*m.TcpAck), true;
  if (m.Ping) return fn("Ping", kNoRecord), true;
  return false;
}

constexpr std::string_view EmptyText(const ClientMsg*) {
  return "ClientMsg: empty";
}
constexpr std::string_view EmptyText(const ServerMsg*) {
  return "ServerMsg: empty";
}

// The envelope {"t": name, "c": record}; the record is written in place, which
// is the same bytes as encoding it apart and embedding them.
template <class Sink, class Rec>
void EncodeBody(Encoder<Sink>& enc, std::string_view name, const Rec* rec) {
  if constexpr (std::is_same_v<Rec, NoRecord>) {
    enc.fixmap(1);
    enc.str("t");
    enc.str(name);
  } else {
    enc.fixmap(2);
    enc.str("t");
    enc.str(name);
    enc.str("c");
    enc.record(*rec);
  }
}

template <class Sink, class Msg>
bool Encode(Sink& sink, const Msg& m, bool& tooLong) {
  Encoder<Sink> enc(sink);
  const bool any =
      ForMessage(m, [&](std::string_view name, const auto* rec) { EncodeBody(enc, name, rec); });
  tooLong = !enc.ok();
  return any;
}

// Appends what it is given, except the one run of bytes `skip`.
struct SkipSink {
  Bytes& out;
  std::span<const std::uint8_t> skip;
  void put(std::uint8_t b) { out.push_back(b); }
  void put(const std::uint8_t* p, std::size_t len) {
    if (skip.empty() || p != skip.data() || len != skip.size()) out.insert(out.end(), p, p + len);
  }
};

// Appends the body (with its length first when framed) to out; out is
// unchanged on error. The bytes of skip (a TcpData's data) are counted in the
// length but not appended.
template <class Msg>
Status AppendEncoded(Bytes& out, const Msg& m, bool framed,
                     std::span<const std::uint8_t> skip = {}) {
  CountSink count;
  bool tooLong = false;
  if (!Encode(count, m, tooLong)) return Error(std::string(EmptyText(&m)));
  if (tooLong) return Error("value too long to encode");
  if (framed && count.n > MaxFrame) return FrameTooLarge(count.n);
  // Grow geometrically: an exact reserve here would copy the whole buffer on
  // every append, quadratic for a queue of frames nobody drains.
  const std::size_t need = out.size() + (framed ? 4 : 0) + count.n - skip.size();
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  if (framed) {
    const auto n = static_cast<std::uint32_t>(count.n);
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                                 static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), len, len + 4);
  }
  SkipSink sink{out, skip};
  Encode(sink, m, tooLong);
  return {};
}

template <class Msg>
Result<Bytes> MarshalAny(const Msg& m) {
  Bytes body;
  Status s = AppendEncoded(body, m, false);
  if (!s) return s.error();
  return body;
}

// "c" of a message that has a record: empty (absent or nil) is the end of
// input, since it holds no record.
template <class Rec>
Status DecodeInto(View c, std::optional<Rec>& slot) {
  Rec& rec = slot.emplace();
  Reader r(c);
  if (!detail::ReadRecord(r, rec)) return r.error();
  return {};
}

Status Dispatch(const Envelope& e, ServerMsg& m) {
  const std::string_view t = detail::AsText(e.t);
  if (t == "Ping") {
    m.Ping = true;  // "c" is never looked at
    return {};
  }
  if (t == "HelloOk") return DecodeInto(e.c, m.HelloOk);
  if (t == "TcpData") return DecodeInto(e.c, m.TcpData);
  if (t == "UdpData") return DecodeInto(e.c, m.UdpData);
  if (t == "TcpClose") return DecodeInto(e.c, m.TcpClose);
  if (t == "TunnelOk") return DecodeInto(e.c, m.TunnelOk);
  if (t == "HelloDeny") return DecodeInto(e.c, m.HelloDeny);
  if (t == "NewTcpConn") return DecodeInto(e.c, m.NewTcpConn);
  if (t == "TunnelDeny") return DecodeInto(e.c, m.TunnelDeny);
  if (t == "TcpAck") return DecodeInto(e.c, m.TcpAck);
  return Error("unknown ServerMsg variant " + Quote(t));
}

Status Dispatch(const Envelope& e, ClientMsg& m) {
  const std::string_view t = detail::AsText(e.t);
  if (t == "Pong") {
    m.Pong = true;
    return {};
  }
  if (t == "TcpData") return DecodeInto(e.c, m.TcpData);
  if (t == "UdpData") return DecodeInto(e.c, m.UdpData);
  if (t == "TcpClose") return DecodeInto(e.c, m.TcpClose);
  if (t == "Hello") return DecodeInto(e.c, m.Hello);
  if (t == "OpenTunnel") return DecodeInto(e.c, m.OpenTunnel);
  if (t == "CloseTunnel") return DecodeInto(e.c, m.CloseTunnel);
  if (t == "TcpAck") return DecodeInto(e.c, m.TcpAck);
  if (t == "Flow") return DecodeInto(e.c, m.Flow);
  return Error("unknown ClientMsg variant " + Quote(t));
}

template <class Msg>
Status UnmarshalAny(std::span<const std::uint8_t> body, Msg& m) {
  m = Msg{};
  Reader r(body);
  Envelope e;
  if (!detail::ReadEnvelope(r, e)) return r.error();
  // Bytes after the envelope are ignored.
  Status s = Dispatch(e, m);
  if (!s) m = Msg{};
  return s;
}

}  // namespace

Result<Bytes> marshal(const ClientMsg& m) {
  return MarshalAny(m);
}
Result<Bytes> marshal(const ServerMsg& m) {
  return MarshalAny(m);
}
Status unmarshal(std::span<const std::uint8_t> body, ServerMsg& m) {
  return UnmarshalAny(body, m);
}
Status unmarshal(std::span<const std::uint8_t> body, ClientMsg& m) {
  return UnmarshalAny(body, m);
}
Status AppendFrame(Bytes& out, const ClientMsg& m) {
  return AppendEncoded(out, m, true);
}
Status AppendFrame(Bytes& out, const ServerMsg& m) {
  return AppendEncoded(out, m, true);
}
namespace {
template <class Msg>
Status AppendFrameHeadAny(Bytes& out, const Msg& m) {
  std::span<const std::uint8_t> data;
  if (m.TcpData && m.TcpData->Data) data = *m.TcpData->Data;
  return AppendEncoded(out, m, true, data);
}
}  // namespace
Status AppendFrameHead(Bytes& out, const ClientMsg& m) {
  return AppendFrameHeadAny(out, m);
}
Status AppendFrameHead(Bytes& out, const ServerMsg& m) {
  return AppendFrameHeadAny(out, m);
}

}  // namespace corvale::proto
