// Frames on a stream and in a read-ahead buffer: limits, ends of input,
// passing on stream errors.
#include <gtest/gtest.h>

#include "proto/proto.h"
#include "wire_text.h"

namespace corvale::proto {
namespace {

using testing::Frame;
using testing::Hex;
using testing::MemReader;
using testing::MemWriter;
using testing::W;

// A TcpData message whose encoded body is exactly `bodySize` bytes (bin 32 range).
template <class Msg>
Msg TcpDataWithBody(std::size_t bodySize) {
  Msg m;
  // The 38 bytes are the encoding overhead of a TcpData with connection 42 and a payload in the
  // bin 32 range, so the payload must be above 65535 bytes for the total to come out exact; for
  // bodySize MaxFrame the payload is MaxFrame - 38 bytes.
  m.TcpData = TcpData{42, Bytes(bodySize - 38, 0xab)};
  return m;
}

TEST(ProtoFrame, LargestBodyIsWrittenAndRead) {
  const auto client = TcpDataWithBody<ClientMsg>(MaxFrame);
  // This confirms the helper hit the limit exactly, so the test really sits on the boundary.
  ASSERT_EQ(marshal(client)->size(), MaxFrame);
  MemWriter w;
  ASSERT_TRUE(WriteMsg(w, client).ok());
  // The first write call carries only the 4-byte big-endian length, here MaxFrame, which is
  // 1048576.
  EXPECT_EQ(Hex(w.calls.at(0)), "00 10 00 00");
  // Reads of 7000 bytes per call make the reader loop many times to fill the body.
  MemReader r(w.all(), 7000);
  Result<ClientMsg> back = ReadClientMsg(r);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, client);

  const auto server = TcpDataWithBody<ServerMsg>(MaxFrame);
  Bytes stream;
  ASSERT_TRUE(AppendFrame(stream, server).ok());
  // AppendFrame puts the same 4-byte header before the body.
  ASSERT_EQ(stream.size(), 4 + MaxFrame);
  MemReader sr(stream);
  Result<ServerMsg> got = ReadMsg(sr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, server);
}

TEST(ProtoFrame, OneByteOverIsRefusedOnBothSides) {
  const auto client = TcpDataWithBody<ClientMsg>(MaxFrame + 1);
  MemWriter w;
  Status ws = WriteMsg(w, client);
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().text(), "frame too large: 1048577");
  // No partial frame reaches the writer: the size is checked before the header goes out.
  EXPECT_TRUE(w.calls.empty());

  Bytes out = {9};
  Status as = AppendFrame(out, TcpDataWithBody<ServerMsg>(MaxFrame + 1));
  EXPECT_EQ(as.error().text(), "frame too large: 1048577");
  // A refused append leaves the bytes already in the buffer as they were.
  EXPECT_EQ(out, Bytes{9});

  // Reading stops after the length: the body is never read or allocated.
  Bytes stream = W("00 10 00 01");
  // The whole body is present, yet consumed stays at 4, because the length alone is rejected.
  stream.resize(4 + MaxFrame + 1, 0x80);
  MemReader r(stream);
  Result<ServerMsg> m = ReadMsg(r);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "frame too large: 1048577");
  EXPECT_EQ(r.consumed(), 4u);

  // The limit also holds for the largest 32-bit length.
  MemReader rr(W("ff ff ff ff"));
  EXPECT_EQ(ReadClientMsg(rr).error().text(), "frame too large: 4294967295");
}

TEST(ProtoFrame, EndsOfInput) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string_view kind;
    std::size_t consumed;
  } cases[] = {
      {"empty stream", W(""), kEOF, 0},
      {"inside the length", W("00 00"), kUnexpectedEOF, 2},
      {"length only", W("00 00 00 08"), kUnexpectedEOF, 4},
      {"inside the body", W("00 00 00 08 81 a1 74"), kUnexpectedEOF, 7},
      {"zero length reads then fails as empty body", W("00 00 00 00 81 a1 74 a4 50 69 6e 67"), kEOF,
       4},
  };
  // Each case runs once with one-byte reads and once with everything in a single read; the error
  // kind and the consumed count must not depend on chunking.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
      MemReader r(c.stream, chunk);
      Result<ServerMsg> m = ReadMsg(r);
      ASSERT_FALSE(m.ok());
      EXPECT_TRUE(m.error().Is(c.kind)) << m.error().text();
      // EOF means the stream ended on a frame boundary, and an end inside a header or body is
      // unexpected EOF. In the zero-length case the 4-byte header is taken and the empty body is
      // reported as EOF without touching the frame after it.
      EXPECT_EQ(m.error().text(), c.kind == kEOF ? "EOF" : "unexpected EOF");
      EXPECT_EQ(r.consumed(), c.consumed);
    }
  }
}

TEST(ProtoFrame, FramesFollowEachOtherDirectly) {
  const Bytes stream =
      W("00 00 00 08 81 a1 74 a4 50 69 6e 67"
        "00 00 00 1d 82 a1 74 a8 54 63 70 43 6c 6f 73 65 a1 63 81 a4 63 6f 6e 6e cf 00 00 00 00 00 "
        "00 00 07"
        "00 00 00 08 81 a1 74 a4 50 69 6e 67");
  // Chunks of 5 bytes make reads straddle frame boundaries, so a reader that took bytes past its
  // frame would lose the next one.
  MemReader r(stream, 5);
  ASSERT_TRUE(ReadMsg(r)->Ping);
  Result<ServerMsg> close = ReadMsg(r);
  ASSERT_TRUE(close.ok()) << close.error().text();
  EXPECT_EQ(close->TcpClose, TcpClose{7});
  ASSERT_TRUE(ReadMsg(r)->Ping);
  EXPECT_TRUE(ReadMsg(r).error().Is(kEOF));
}

TEST(ProtoFrame, StreamErrorsPassUnchanged) {
  MemReader r(W("00 00"));
  r.failWith = Error("connection reset by peer");
  EXPECT_EQ(ReadMsg(r).error().text(), "connection reset by peer");

  ClientMsg pong;
  pong.Pong = true;
  // With failAt 0 the header write fails, and with 1 the body write fails; the calls before the
  // failure are all recorded, so the header goes out as its own call.
  for (std::size_t failAt : {0, 1}) {
    MemWriter w;
    w.failAt = failAt;
    Status s = WriteMsg(w, pong);
    ASSERT_FALSE(s.ok());
    // The writer's own error text comes back unchanged.
    EXPECT_EQ(s.error().text(), "write failed");
    EXPECT_EQ(w.calls.size(), failAt);
  }
}

TEST(ProtoFrame, BadBodyLeavesMessageEmpty) {
  // The body names Pong, which is a client variant, so the error comes from ServerMsg decoding and
  // not from framing.
  MemReader r(Frame(W("81 't' 'Pong'")));
  Result<ServerMsg> m = ReadMsg(r);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), R"(unknown ServerMsg variant "Pong")");
}

TEST(ProtoScan, ReadAheadBuffer) {
  ClientMsg pong;
  pong.Pong = true;
  ClientMsg data;
  data.TcpData = TcpData{1, Bytes(300, 1)};
  Bytes buf;
  ASSERT_TRUE(AppendFrame(buf, pong).ok());
  ASSERT_TRUE(AppendFrame(buf, data).ok());
  // pongSize is the 4-byte header plus an 8-byte body; dataSize is 4 plus a 336-byte body, of
  // which 300 bytes are payload.
  const std::size_t pongSize = 12, dataSize = 340;
  ASSERT_EQ(buf.size(), pongSize + dataSize);

  // Every prefix of the first frame needs more, with the right total once known.
  for (std::size_t n = 0; n < pongSize; ++n) {
    Result<FrameScan> s = ScanFrame(std::span(buf).first(n));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->kind, FrameScan::NeedMore);
    // With fewer than 4 bytes only the header size is known; once the length can be read, needed
    // is the whole frame, 12.
    EXPECT_EQ(s->needed, n < 4 ? 4u : pongSize) << n;
  }
  Result<FrameScan> first = ScanFrame(buf);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->kind, FrameScan::Ready);
  EXPECT_EQ(first->needed, pongSize);
  EXPECT_EQ(first->body.data(), buf.data() + 4) << "the body is a view, not a copy";
  ClientMsg m;
  ASSERT_TRUE(unmarshal(first->body, m).ok());
  EXPECT_TRUE(m.Pong);

  // The needed value of a Ready scan is the frame's full size, so it also gives the offset of the
  // next frame.
  std::span rest = std::span(buf).subspan(first->needed);
  Result<FrameScan> partial = ScanFrame(rest.first(100));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->kind, FrameScan::NeedMore);
  EXPECT_EQ(partial->needed, dataSize);
  Result<FrameScan> second = ScanFrame(rest);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->kind, FrameScan::Ready);
  ASSERT_TRUE(unmarshal(second->body, m).ok());
  EXPECT_EQ(m, data);

  // The limit is checked as soon as the length is there.
  Result<FrameScan> big = ScanFrame(W("00 10 00 01"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "frame too large: 1048577");
  Result<FrameScan> max = ScanFrame(W("00 10 00 00"));
  ASSERT_TRUE(max.ok());
  // At exactly MaxFrame, needed is header plus body, 1048580.
  EXPECT_EQ(max->needed, 4 + MaxFrame);
}

}  // namespace
}  // namespace corvale::proto
