// Writing: exact bytes of every message form, slot order, round trips, and
// the naming of unknown messages.
#include <gtest/gtest.h>

#include "proto/proto.h"
#include "wire_text.h"

namespace corvale::proto {
namespace {

using testing::B;
using testing::Cat;
using testing::Hex;
using testing::MemReader;
using testing::MemWriter;
using testing::W;

// Builds a ClientMsg with only TcpData set; nullopt data is written as nil, as the "data absent is
// nil" case shows.
ClientMsg WithTcpData(std::uint64_t conn, std::optional<Bytes> data) {
  ClientMsg m;
  m.TcpData = TcpData{conn, std::move(data)};
  return m;
}

// frame is the whole expected frame in W notation: four length bytes, then the body.
struct Example {
  const char* name;
  ClientMsg msg;
  const char* frame;
};

std::vector<Example> WorkedExamples() {
  ClientMsg pong;
  pong.Pong = true;
  ClientMsg close;
  close.CloseTunnel = CloseTunnel{3};
  ClientMsg hello;
  hello.Hello = Hello{1, std::nullopt, "pc"};
  ClientMsg open;
  open.OpenTunnel = OpenTunnel{1, "Tcp", 25565};
  // The first four bytes of each frame are the body length, most significant byte first. For
  // CloseTunnel, 00 00 00 1b is 27, the number of bytes after it. Ids are written at full width
  // whatever their value, and Hello's absent secret is written as c0.
  return {
      {"Pong", pong, "00 00 00 08 81 a1 74 a4 50 6f 6e 67"},
      {"CloseTunnel", close,
       "00 00 00 1b 82 a1 74 ab 43 6c 6f 73 65 54 75 6e 6e 65 6c a1 63 81 a3 74 69 64 ce 00 00 00 "
       "03"},
      {"Hello", hello,
       "00 00 00 29 82 a1 74 a5 48 65 6c 6c 6f a1 63 83 a7 76 65 72 73 69 6f 6e ce 00 00 00 01 a6 "
       "73 65 "
       "63 72 65 74 c0 a4 6e 61 6d 65 a2 70 63"},
      {"OpenTunnel", open,
       "00 00 00 33 82 a1 74 aa 4f 70 65 6e 54 75 6e 6e 65 6c a1 63 83 a3 74 69 64 ce 00 00 00 01 "
       "a5 70 "
       "72 6f 74 6f a3 54 63 70 ab 70 75 62 6c 69 63 5f 70 6f 72 74 cd 63 dd"},
      {"TcpData", WithTcpData(7, B("hi")),
       "00 00 00 25 82 a1 74 a7 54 63 70 44 61 74 61 a1 63 82 a4 63 6f 6e 6e cf 00 00 00 00 00 00 "
       "00 07 "
       "a4 64 61 74 61 c4 02 68 69"},
  };
}

TEST(ProtoWrite, WorkedExamplesByteForByte) {
  for (const Example& ex : WorkedExamples()) {
    SCOPED_TRACE(ex.name);
    const Bytes frame = W(ex.frame);

    MemWriter w;
    ASSERT_TRUE(WriteMsg(w, ex.msg).ok());
    // MemWriter records each write call separately, so this checks that WriteMsg sends the length
    // prefix and the body as two separate writes, in that order.
    ASSERT_EQ(w.calls.size(), 2u) << "length and body go out as two writes";
    EXPECT_EQ(Hex(w.calls[0]), Hex(std::span(frame).first(4)));
    EXPECT_EQ(Hex(w.calls[1]), Hex(std::span(frame).subspan(4)));

    Bytes appended = {0xee};  // AppendFrame appends after what is there
    ASSERT_TRUE(AppendFrame(appended, ex.msg).ok());
    EXPECT_EQ(Hex(appended), "ee " + Hex(frame));

    // marshal yields only the body, without the length prefix.
    Result<Bytes> body = marshal(ex.msg);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(Hex(*body), Hex(std::span(frame).subspan(4)));

    // The relay side reads back the same message.
    MemReader r(frame);
    // Reading the whole frame back through the relay-side reader shows that both sides agree on
    // the framing as well as on the body.
    Result<ClientMsg> back = ReadClientMsg(r);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, ex.msg);
  }
}

// Ping is a ServerMsg, so it goes through ReadMsg, the agent-side reader; the client messages
// above went through ReadClientMsg.
TEST(ProtoWrite, PingExampleIsReadByTheAgent) {
  MemReader r(W("00 00 00 08 81 a1 74 a4 50 69 6e 67"));
  Result<ServerMsg> m = ReadMsg(r);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ServerMsg want;
  want.Ping = true;
  EXPECT_EQ(*m, want);
}

// Ids and ports are written at full width even when zero. Empty text is written as an empty
// string, and data that is present but empty is written as zero-length binary, never as nil.
TEST(ProtoWrite, FixedFormsOfRecords) {
  ClientMsg open0;
  open0.OpenTunnel = OpenTunnel{0, "Udp", 0};
  ClientMsg hello;
  hello.Hello = Hello{1, "s3cret", ""};
  ServerMsg tunnelOk;
  tunnelOk.TunnelOk = TunnelOk{4, "1.2.3.4:5", ""};
  ServerMsg newConn;
  newConn.NewTcpConn = NewTcpConn{0xffffffffffffffffull, 2, "p"};
  ServerMsg udp;
  udp.UdpData = UdpData{9, "", Bytes{}};

  struct Case {
    const char* name;
    // Each body is marshalled while the array is built, so a failure there shows only at the
    // ASSERT inside the loop.
    Result<Bytes> body;
    Bytes want;
  } cases[] = {
      {"zero ids still full width", marshal(open0),
       W("82 't' 'OpenTunnel' 'c' 83 'tid' ce00000000 'proto' 'Udp' 'public_port' cd0000")},
      {"zero conn, data present but empty", marshal(WithTcpData(0, Bytes{})),
       W("82 't' 'TcpData' 'c' 82 'conn' cf0000000000000000 'data' c4 00")},
      {"data absent is nil", marshal(WithTcpData(1, std::nullopt)),
       W("82 't' 'TcpData' 'c' 82 'conn' cf0000000000000001 'data' c0")},
      {"secret present, empty name", marshal(hello),
       W("82 't' 'Hello' 'c' 83 'version' ce00000001 'secret' 's3cret' 'name' a0")},
      {"relay TunnelOk", marshal(tunnelOk),
       W("82 't' 'TunnelOk' 'c' 83 'tid' ce00000004 'bound' '1.2.3.4:5' 'slug' a0")},
      {"relay NewTcpConn", marshal(newConn),
       W("82 't' 'NewTcpConn' 'c' 83 'conn' cfffffffffffffffff 'tid' ce00000002 'peer' 'p'")},
      {"relay UdpData", marshal(udp),
       W("82 't' 'UdpData' 'c' 83 'tid' ce00000009 'peer' a0 'data' c4 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.body.ok());
    EXPECT_EQ(Hex(*c.body), Hex(c.want));
  }
}

// When several slots are set, only the first in declaration order is encoded: Hello before Pong,
// TcpClose before UdpData, HelloOk before Ping. The later slots are dropped, so decoding shows
// just the one.
TEST(ProtoWrite, FirstSetSlotWins) {
  ClientMsg helloAndPong;
  helloAndPong.Hello = Hello{1, std::nullopt, "a"};
  helloAndPong.Pong = true;
  ClientMsg closeAndUdp;
  closeAndUdp.TcpClose = TcpClose{5};
  closeAndUdp.UdpData = UdpData{1, "x", Bytes{1}};
  ServerMsg okAndPing;
  okAndPing.HelloOk = HelloOk{1};
  okAndPing.Ping = true;

  ServerMsg pingOnly;
  pingOnly.Ping = true;
  ClientMsg decoded;
  ServerMsg decodedServer;

  ASSERT_TRUE(unmarshal(*marshal(helloAndPong), decoded).ok());
  EXPECT_TRUE(decoded.Hello.has_value());
  EXPECT_FALSE(decoded.Pong);

  ASSERT_TRUE(unmarshal(*marshal(closeAndUdp), decoded).ok());
  EXPECT_EQ(decoded.TcpClose, TcpClose{5});
  EXPECT_FALSE(decoded.UdpData.has_value());

  ASSERT_TRUE(unmarshal(*marshal(okAndPing), decodedServer).ok());
  EXPECT_EQ(decodedServer.HelloOk, HelloOk{1});
  EXPECT_FALSE(decodedServer.Ping);

  // A Ping alone is written with no "c" entry at all.
  EXPECT_EQ(Hex(*marshal(pingOnly)), Hex(W("81 't' 'Ping'")));
}

// A message with no slot set is refused before any output: WriteMsg makes no write call, and
// AppendFrame leaves the buffer as it was.
TEST(ProtoWrite, EmptyMessageIsRefusedAndNothingWritten) {
  MemWriter w;
  Status s = WriteMsg(w, ClientMsg{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "ClientMsg: empty");
  EXPECT_TRUE(w.calls.empty());

  Status rs = WriteMsg(w, ServerMsg{});
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().text(), "ServerMsg: empty");
  EXPECT_TRUE(w.calls.empty());

  Bytes out = {1, 2};
  EXPECT_EQ(AppendFrame(out, ClientMsg{}).error().text(), "ClientMsg: empty");
  EXPECT_EQ(out, (Bytes{1, 2}));
  EXPECT_EQ(marshal(ClientMsg{}).error().text(), "ClientMsg: empty");
}

// Headers use the shortest form that fits. Text gets a one-byte header up to 31 bytes, then one,
// two or four length bytes from 32, 256 and 65536. Binary data has no one-byte form, so even
// length 0 takes c4 00.
TEST(ProtoWrite, ShortestHeadersAtEveryBoundary) {
  struct Case {
    std::size_t len;
    const char* strHeader;  // of a text of that length (UdpData.Peer)
    const char* binHeader;  // of a byte list of that length (UdpData.Data)
  } cases[] = {
      {0, "a0", "c4 00"},
      {31, "bf", "c4 1f"},
      {32, "d9 20", "c4 20"},
      {255, "d9 ff", "c4 ff"},
      {256, "da 01 00", "c5 01 00"},
      {65535, "da ff ff", "c5 ff ff"},
      {65536, "db 00 01 00 00", "c6 00 01 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    ClientMsg m;
    m.UdpData = UdpData{1, std::string(c.len, 'p'), Bytes(c.len, 0x5a)};
    Result<Bytes> body = marshal(m);
    ASSERT_TRUE(body.ok());
    const Bytes prefix = W("82 't' 'UdpData' 'c' 83 'tid' ce00000001 'peer'");
    const Bytes strH = W(c.strHeader);
    const Bytes binH = W(c.binHeader);
    const Bytes want =
        Cat({prefix, strH, Bytes(c.len, 'p'), W("'data'"), binH, Bytes(c.len, 0x5a)});
    // Checking sizes first gives a short message before the comparison of large byte lists.
    ASSERT_EQ(body->size(), want.size());
    EXPECT_EQ(*body, want);
  }
}

// Worked example: 255 data bytes give 255 + 39 = 294 bytes, and 256 give 256 + 40 = 296, because
// the bin header grows from two bytes to three. conn equals len here, but conn is always written
// at full 64-bit width, so its value never changes the size.
TEST(ProtoWrite, TcpDataOverheadIsFixed) {
  // 4 length bytes + 35 bytes of envelope below 256 data bytes, one more above.
  for (std::size_t len : {0, 1, 255, 256, 1000, 65535}) {
    Bytes out;
    ASSERT_TRUE(AppendFrame(out, WithTcpData(len, Bytes(len, 1))).ok());
    EXPECT_EQ(out.size(), len + (len < 256 ? 39 : 40)) << len;
  }
}

// AppendFrameHead writes everything up to the data bytes, and its length prefix already counts the
// data; the caller then appends the data itself. With no TcpData set, the head is the whole frame.
TEST(ProtoWrite, FrameHeadThenDataIsTheWholeFrame) {
  // Each size class of the data's bin header, and a message without data.
  const auto check = [](auto m, std::size_t len) {
    Bytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    m.TcpData = TcpData{1ull << 40, data};
    Bytes whole = {0xee}, head = {0xee};  // both append after what is there
    ASSERT_TRUE(AppendFrame(whole, m).ok());
    ASSERT_TRUE(AppendFrameHead(head, m).ok());
    head.insert(head.end(), data.begin(), data.end());
    EXPECT_EQ(head, whole) << len;
  };
  for (std::size_t len : {0, 1, 255, 256, 65535, 65536, 200000}) {
    // The generic lambda takes each side's message by value and sets its TcpData, so both sides'
    // head writers are checked at every length.
    check(ServerMsg{}, len);
    check(ClientMsg{}, len);
  }
  ServerMsg close;
  close.TcpClose = TcpClose{3};
  Bytes whole, head;
  ASSERT_TRUE(AppendFrame(whole, close).ok());
  ASSERT_TRUE(AppendFrameHead(head, close).ok());
  EXPECT_EQ(head, whole);
}

// The second MemReader argument makes each read return only a few bytes, so the readers must put
// frames together across partial reads.
TEST(ProtoRoundTrip, EveryMessageBothSides) {
  std::vector<ServerMsg> server(9);
  server[0].HelloOk = HelloOk{1};
  server[1].HelloDeny = HelloDeny{"bad secret"};
  server[2].TunnelOk = TunnelOk{7, "relay.example:30000", "mc-7"};
  server[3].TunnelDeny = TunnelDeny{8, "port in use"};
  server[4].NewTcpConn = NewTcpConn{1ull << 40, 7, "[2001:db8::1]:5000"};
  server[5].TcpData = TcpData{3, Bytes{0, 1, 2, 0xff}};
  server[6].TcpClose = TcpClose{3};
  server[7].UdpData = UdpData{9, "1.2.3.4:5", std::nullopt};
  server[8].Ping = true;
  for (const ServerMsg& m : server) {
    Bytes stream;
    ASSERT_TRUE(AppendFrame(stream, m).ok());
    MemReader r(stream, 3);  // partial reads on the way
    Result<ServerMsg> back = ReadMsg(r);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, m);
  }

  std::vector<ClientMsg> client(7);
  client[0].Hello = Hello{ProtoVersion, "s", "pc"};
  // The largest 32-bit tid and 16-bit port come back unchanged.
  client[1].OpenTunnel = OpenTunnel{0xffffffff, "Udp", 65535};
  client[2].CloseTunnel = CloseTunnel{2};
  client[3].TcpData = TcpData{~0ull, Bytes(300, 7)};
  client[4].TcpClose = TcpClose{0};
  client[5].UdpData = UdpData{1, "peer", Bytes{}};
  client[6].Pong = true;
  for (const ClientMsg& m : client) {
    MemWriter w;
    ASSERT_TRUE(WriteMsg(w, m).ok());
    MemReader r(w.all(), 1);
    Result<ClientMsg> back = ReadClientMsg(r);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

// The flow-control extension: HelloOk's extra key appears only when set, an
// array-form HelloOk keeps its one element, and the extension messages have
// the same fixed forms as every other record.
TEST(ProtoExtension, FlowControlForms) {
  // Without a window, the HelloOk body is 0x1b = 27 bytes. Setting flow_window to 262144
  // (0x00040000) adds 12 bytes of key and 5 bytes of value, giving 0x2c = 44.
  ServerMsg plain;
  plain.HelloOk = HelloOk{1};
  Bytes out;
  ASSERT_TRUE(AppendFrame(out, plain).ok());
  EXPECT_EQ(Hex(out), Hex(W("00 00 00 1b 82 't' 'HelloOk' 'c' 81 'version' ce 00000001")));

  ServerMsg offer;
  offer.HelloOk = HelloOk{1, 262144};
  out.clear();
  ASSERT_TRUE(AppendFrame(out, offer).ok());
  EXPECT_EQ(Hex(out), Hex(Cat({W("00 00 00 2c 82 't' 'HelloOk' 'c' 82 'version' ce 00000001"),
                               W("'flow_window' ce 00040000")})));

  ServerMsg got;
  // An array-form HelloOk with one element gives version 1 and no window. The map form reads
  // flow_window 0x1000 = 4096 even though it comes before version.
  ASSERT_TRUE(unmarshal(W("82 't' 'HelloOk' 'c' 91 01"), got).ok());
  EXPECT_EQ(got.HelloOk, HelloOk{1});
  ASSERT_TRUE(unmarshal(W("82 't' 'HelloOk' 'c' 82 'flow_window' cd 1000 'version' 01"), got).ok());
  EXPECT_EQ(got.HelloOk, (HelloOk{1, 4096}));

  ClientMsg flow;
  flow.Flow = Flow{65536};
  out.clear();
  ASSERT_TRUE(AppendFrame(out, flow).ok());
  EXPECT_EQ(Hex(out), Hex(W("00 00 00 17 82 't' 'Flow' 'c' 81 'window' ce 00010000")));

  // Both sides have TcpAck with the same form. The client copy round-trips with two-byte reads,
  // and the server copy is checked byte for byte (bytes 1000 = 0x3e8 at 32-bit width), then read
  // back with five-byte reads.
  ClientMsg ack;
  ack.TcpAck = TcpAck{5, 1000};
  ServerMsg ackBack;
  ackBack.TcpAck = TcpAck{5, 1000};
  MemWriter w;
  ASSERT_TRUE(WriteMsg(w, ack).ok());
  MemReader r(w.all(), 2);
  Result<ClientMsg> c = ReadClientMsg(r);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(*c, ack);
  out.clear();
  ASSERT_TRUE(AppendFrame(out, ackBack).ok());
  EXPECT_EQ(Hex(out), Hex(Cat({W("00 00 00 26 82 't' 'TcpAck' 'c' 82 'conn' cf 0000000000000005"),
                               W("'bytes' ce 000003e8")})));
  MemReader sr(out, 5);
  Result<ServerMsg> s = ReadMsg(sr);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*s, ackBack);
}

// Names are matched case-sensitively, and each side refuses the other side's names. The unknown
// name is quoted with escapes, so a quote and a newline show as \" and \n. An envelope with no
// name (an empty map, nil or an empty array) reports the empty name.
TEST(ProtoDispatch, UnknownNamesAreQuoted) {
  struct Case {
    Bytes body;
    const char* want;
  } server[] = {
      {W("81 't' 'Pong'"), R"(unknown ServerMsg variant "Pong")"},
      {W("82 't' 'Hello' 'c' 80"), R"(unknown ServerMsg variant "Hello")"},
      {W("81 't' 'ping'"), R"(unknown ServerMsg variant "ping")"},
      {W("81 't' a0"), R"(unknown ServerMsg variant "")"},
      {W("80"), R"(unknown ServerMsg variant "")"},
      {W("c0"), R"(unknown ServerMsg variant "")"},
      {W("90"), R"(unknown ServerMsg variant "")"},
      {W("81 't' a3 61 22 0a"), R"(unknown ServerMsg variant "a\"\n")"},
  };
  for (const Case& c : server) {
    ServerMsg m;
    m.Ping = true;  // must be left empty
    Status s = unmarshal(c.body, m);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(m, ServerMsg{});
  }

  const Case client[] = {
      {W("81 't' 'Ping'"), R"(unknown ClientMsg variant "Ping")"},
      {W("82 't' 'HelloOk' 'c' 80"), R"(unknown ClientMsg variant "HelloOk")"},
      {W("81 't' 'pong'"), R"(unknown ClientMsg variant "pong")"},
  };
  // Unlike the server loop, this one does not check that m is left empty.
  for (const Case& c : client) {
    ClientMsg m;
    Status s = unmarshal(c.body, m);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
  }
}

// Ping accepts any "c": nil, a string, an entry placed before the name, or an array form whose
// second element is skipped. Pong likewise accepts a three-element array record.
TEST(ProtoDispatch, PingAndPongIgnoreTheirRecord) {
  for (const Bytes& body :
       {W("82 't' 'Ping' 'c' 82 'x' 91 80 'y' d4 01 02"), W("82 't' 'Ping' 'c' c0"),
        W("82 'c' 'junk' 't' 'Ping'"), W("92 'Ping' 'anything'")}) {
    ServerMsg m;
    Status s = unmarshal(body, m);
    ASSERT_TRUE(s.ok()) << Hex(body) << ": " << s.error().text();
    EXPECT_TRUE(m.Ping);
  }
  ClientMsg m;
  ASSERT_TRUE(unmarshal(W("82 't' 'Pong' 'c' 93 01 02 03"), m).ok());
  EXPECT_TRUE(m.Pong);
}

// For HelloDeny, a missing "c" and a nil "c" both fail as EOF, while an empty map is a valid
// record whose Reason is empty.
TEST(ProtoDispatch, RecordMissingOrEmpty) {
  ServerMsg m;
  Status noC = unmarshal(W("81 't' 'HelloDeny'"), m);
  ASSERT_FALSE(noC.ok());
  EXPECT_TRUE(noC.error().Is(kEOF));
  EXPECT_EQ(noC.error().text(), "EOF");
  EXPECT_EQ(m, ServerMsg{});

  Status nilC = unmarshal(W("82 't' 'HelloDeny' 'c' c0"), m);
  ASSERT_FALSE(nilC.ok());
  EXPECT_TRUE(nilC.error().Is(kEOF));

  ASSERT_TRUE(unmarshal(W("82 't' 'HelloDeny' 'c' 80"), m).ok());
  ASSERT_TRUE(m.HelloDeny.has_value());
  EXPECT_EQ(m.HelloDeny->Reason, "");
}

}  // namespace
}  // namespace corvale::proto
