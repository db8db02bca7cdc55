// Frames on a byte stream: a 4-byte big-endian body length, then the body.
#include <string>

#include "proto/proto.h"

namespace corvale::proto {
namespace {

std::uint32_t BigEndian32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

// Fills buf completely. An end before the first byte is a plain end when
// `endIsClean`; any other end is unexpected.
Status ReadFull(ByteReader& r, std::span<std::uint8_t> buf, bool endIsClean) {
  std::size_t got = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = r.Read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) {
      if (got == 0 && endIsClean) return Error("EOF", kEOF);
      return Error("unexpected EOF", kUnexpectedEOF);
    }
    got += *n;
  }
  return {};
}

template <class Msg>
Status WriteAny(ByteWriter& w, const Msg& m) {
  Result<Bytes> body = marshal(m);
  if (!body) return body.error();
  if (body->size() > MaxFrame) return FrameTooLarge(body->size());
  const auto n = static_cast<std::uint32_t>(body->size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (Status s = w.Write(len); !s) return s;
  return w.Write(*body);
}

template <class Msg>
Result<Msg> ReadAny(ByteReader& r) {
  std::uint8_t len[4];
  if (Status s = ReadFull(r, len, true); !s) return s.error();
  const std::uint32_t n = BigEndian32(len);
  if (n > MaxFrame) return FrameTooLarge(n);
  // The length has been read, so the stream now ends inside a frame even
  // when no body byte arrived.
  Bytes body(n);
  if (Status s = ReadFull(r, body, false); !s) return s.error();
  Msg m;
  if (Status s = unmarshal(body, m); !s) return s.error();
  return m;
}

}  // namespace

Error FrameTooLarge(std::uint64_t n) {
  return Error("frame too large: " + std::to_string(n));
}

Status WriteMsg(ByteWriter& w, const ClientMsg& m) {
  return WriteAny(w, m);
}
Status WriteMsg(ByteWriter& w, const ServerMsg& m) {
  return WriteAny(w, m);
}
Result<ServerMsg> ReadMsg(ByteReader& r) {
  return ReadAny<ServerMsg>(r);
}
Result<ClientMsg> ReadClientMsg(ByteReader& r) {
  return ReadAny<ClientMsg>(r);
}

Result<FrameScan> ScanFrame(std::span<const std::uint8_t> buf) {
  FrameScan scan;
  if (buf.size() < 4) return scan;
  const std::uint32_t n = BigEndian32(buf.data());
  if (n > MaxFrame) return FrameTooLarge(n);
  scan.needed = 4 + static_cast<std::size_t>(n);
  if (buf.size() < scan.needed) return scan;
  scan.kind = FrameScan::Ready;
  scan.body = buf.subspan(4, n);
  return scan;
}

}  // namespace corvale::proto
