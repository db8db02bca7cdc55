// Reading: every form the decoder accepts and every form it refuses, on both
// sides of the connection.
#include <gtest/gtest.h>

#include <variant>

#include "proto/proto.h"
#include "support/messages.h"
#include "wire_text.h"

namespace corvale::proto {
namespace {

using testing::Cat;
using testing::Hex;
using testing::W;

// {"t": name, "c": record}
Bytes Env(std::string_view name, const Bytes& record) {
  // The record bytes are appended unchanged after the name, so a malformed record reaches the
  // decoder exactly as the table wrote it.
  return Cat({W("82 't'"), W("'" + std::string(name) + "'"), W("'c'"), record});
}

// The builders of tests/support, by the short names the tables use.
constexpr auto* Tok = &corvale::testing::TunnelOk;
// Close points at the TcpClose builder and is called in the tables as Close(conn).
constexpr auto* Close = &corvale::testing::TcpClose;
// Builds a ServerMsg with only the TcpData slot set; a nullopt data is the absent byte list that a
// nil value decodes to.
ServerMsg Data(std::uint64_t conn, std::optional<Bytes> data) {
  ServerMsg m;
  m.TcpData = TcpData{conn, std::move(data)};
  return m;
}

// "tid" 5, "bound" "h:1", "slug" "s" with the tid value given.
Bytes TokWithTid(const char* tid) {
  // The tid text is spliced raw into the W notation, so callers pass type codes and value bytes
  // such as "cc 05"; bound and slug stay at the values in kTok.
  return Env("TunnelOk", W(std::string("83 'tid' ") + tid + " 'bound' 'h:1' 'slug' 's'"));
}
// Same shape as TokWithTid, but the bound value is spliced in and tid is fixed at 5.
Bytes TokWithBound(const char* bound) {
  return Env("TunnelOk", W(std::string("83 'tid' 05 'bound' ") + bound + " 'slug' 's'"));
}
// conn is fixed at 1, which matches Data(1, ...) in the expected messages.
Bytes DataWith(const char* data) {
  return Env("TcpData", W(std::string("82 'conn' 01 'data' ") + data));
}

// The variant's active alternative decides whether ExpectReads checks for success or for an exact
// error text.
template <class Msg>
struct Case {
  const char* name;
  Bytes body;
  std::variant<Msg, std::string> want;  // the message, or the error text
};

// Each body read over `start`, which must be replaced, or left empty on error.
template <class Msg>
void ExpectReads(const std::vector<Case<Msg>>& cases, const Msg& start = {}) {
  // Each case starts from a fresh copy of start, so one case's leftovers cannot make another pass.
  for (const Case<Msg>& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.body));
    Msg m = start;
    Status s = unmarshal(c.body, m);
    if (const auto* want = std::get_if<Msg>(&c.want)) {
      // ASSERT inside a void helper returns from ExpectReads, so the first unexpected failure also
      // skips every remaining case in the table.
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(m, *want);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), std::get<std::string>(c.want));
      // A failed read must leave a default Msg, not the start value, so a decoder that writes part
      // of a message before it fails is caught here.
      EXPECT_EQ(m, Msg{});
    }
  }
}

// The message most ServerCases entries should decode to: tid 5, bound "h:1", slug "s".
const ServerMsg kTok = Tok(5, "h:1", "s");
// The payload expected in the byte-list cases, all of which use conn 1.
const Bytes kHi = {'h', 'i'};

// Integer fields wrap the way unsigned conversion does. For example, int 16 fffe is -2, which as a
// 32-bit tid becomes 0xfffffffe. The uint 64 value 0x0000000100000005 keeps only its low 32 bits,
// which gives 5. The 64-bit conn keeps int 64 min as 1 << 63.
std::vector<Case<ServerMsg>> ServerCases() {
  // Maps may list keys in any order, and unknown keys of any value kind are skipped. A repeated
  // key takes its later value. Missing keys leave fields empty. Arrays must have exactly one
  // element per field. Integer fields refuse floats, booleans, strings and binary data, and nil
  // reads as zero. Text and byte fields take both string and binary forms; nil gives empty text
  // but an absent byte list. Running out of input gives "EOF" at a value boundary and "unexpected
  // EOF" inside a value, even when a huge declared count or length comes first.
  return {
      // ---- records as maps ----
      {"canonical", TokWithTid("ce00000005"), kTok},
      {"keys in another order", Env("TunnelOk", W("83 'slug' 's' 'tid' 05 'bound' 'h:1'")), kTok},
      {"unknown key with nested value",
       Env("TunnelOk",
           W("84 'x' 82 'a' 93 01 c0 81 'b' c3 'z' 91 80 'tid' 05 'bound' 'h:1' 'slug' 's'")),
       kTok},
      {"unknown keys with ext, float and bin values",
       Env("TunnelOk",
           W("8a 'e1' d4 01 02 'e2' d8 01 00000000000000000000000000000000 'e3' c7 03 05 aabbcc "
             "'e4' c8 0001 05 aa 'e5' c9 00000001 05 aa 'f' cb 3ff0000000000000 'g' ca 3f800000 "
             "'tid' 05 'bound' 'h:1' 'slug' 's'")),
       kTok},
      {"unknown keys with the other value kinds",
       Env("TunnelOk", W("8b 'a' c2 'b' e0 'c' d3 ffffffffffffffff 'd' d9 01 41 'e' da 0001 41 'f' "
                         "db 00000001 41 "
                         "'g' c5 0001 00 'h' c6 00000001 00 'tid' 05 'bound' 'h:1' 'slug' 's'")),
       kTok},
      {"map 16", Env("TunnelOk", W("de 0003 'tid' 05 'bound' 'h:1' 'slug' 's'")), kTok},
      {"map 32", Env("TunnelOk", W("df 00000003 'tid' 05 'bound' 'h:1' 'slug' 's'")), kTok},
      {"key given twice takes the later value",
       Env("TunnelOk", W("84 'tid' 01 'bound' 'h:1' 'slug' 's' 'tid' 05")), kTok},
      {"missing keys stay empty", Env("TunnelOk", W("81 'tid' 05")), Tok(5, "", "")},
      {"empty map", Env("TunnelOk", W("80")), Tok(0, "", "")},
      {"keys are case-sensitive", Env("TunnelOk", W("83 'TID' 05 'bound' 'h:1' 'slug' 's'")),
       Tok(0, "h:1", "s")},
      {"keys in str 8/16/32 and bin forms",
       Env("TunnelOk", W("83 d9 03 746964 05 c4 05 626f756e64 'h:1' da 0004 736c7567 's'")), kTok},
      {"keys in str 32, bin 16, bin 32",
       Env("TunnelOk",
           W("83 db 00000003 746964 05 c5 0005 626f756e64 'h:1' c6 00000004 736c7567 's'")),
       kTok},
      {"nil key never matches", Env("TunnelOk", W("84 c0 07 'tid' 05 'bound' 'h:1' 'slug' 's'")),
       kTok},
      // ---- records as arrays ----
      {"fixarray of 3", Env("TunnelOk", W("93 05 'h:1' 's'")), kTok},
      {"array 16 of 3", Env("TunnelOk", W("dc 0003 ce00000005 'h:1' 's'")), kTok},
      {"array 32 of 3", Env("TunnelOk", W("dd 00000003 05 'h:1' 's'")), kTok},
      {"empty array", Env("TunnelOk", W("90")), Tok(0, "", "")},
      {"empty array 16", Env("TunnelOk", W("dc 0000")), Tok(0, "", "")},
      {"array of 2", Env("TunnelOk", W("92 05 'h:1'")),
       std::string("array of 2 elements for a record of 3 fields")},
      {"array of 4", Env("TunnelOk", W("94 05 'h:1' 's' 01")),
       std::string("array of 4 elements for a record of 3 fields")},
      {"record as a string", Env("TunnelOk", W("'abc'")),
       std::string("unexpected type code 0xa3 for a record")},
      {"record as an integer", Env("TunnelOk", W("05")),
       std::string("unexpected type code 0x05 for a record")},
      {"record as a boolean", Env("TunnelOk", W("c3")),
       std::string("unexpected type code 0xc3 for a record")},
      // ---- unsigned fields (32-bit tid) ----
      {"uint 8", TokWithTid("cc 05"), kTok},
      {"uint 16", TokWithTid("cd 0005"), kTok},
      {"uint 64 reduced modulo 2^32", TokWithTid("cf 0000000100000005"), kTok},
      {"int 8", TokWithTid("d0 05"), kTok},
      {"int 16", TokWithTid("d1 0005"), kTok},
      {"int 32", TokWithTid("d2 00000005"), kTok},
      {"int 64", TokWithTid("d3 0000000000000005"), kTok},
      {"negative fixint wraps", TokWithTid("ff"), Tok(0xffffffff, "h:1", "s")},
      {"negative fixint -32 wraps", TokWithTid("e0"), Tok(0xffffffe0, "h:1", "s")},
      {"int 8 -1 wraps", TokWithTid("d0 ff"), Tok(0xffffffff, "h:1", "s")},
      {"int 16 -2 wraps", TokWithTid("d1 fffe"), Tok(0xfffffffe, "h:1", "s")},
      {"int 32 min wraps", TokWithTid("d2 80000000"), Tok(0x80000000, "h:1", "s")},
      {"int 64 -1 wraps", TokWithTid("d3 ffffffffffffffff"), Tok(0xffffffff, "h:1", "s")},
      {"nil is zero", TokWithTid("c0"), Tok(0, "h:1", "s")},
      {"float 32 refused", TokWithTid("ca 3f800000"),
       std::string("unexpected type code 0xca for an unsigned integer")},
      {"float 64 refused", TokWithTid("cb 3ff0000000000000"),
       std::string("unexpected type code 0xcb for an unsigned integer")},
      {"boolean refused", TokWithTid("c3"),
       std::string("unexpected type code 0xc3 for an unsigned integer")},
      {"string refused", TokWithTid("'5'"),
       std::string("unexpected type code 0xa1 for an unsigned integer")},
      {"bin refused", TokWithTid("c4 01 05"),
       std::string("unexpected type code 0xc4 for an unsigned integer")},
      // ---- 64-bit fields ----
      {"conn negative fixint", Env("TcpClose", W("81 'conn' ff")), Close(~0ull)},
      {"conn int 64 min", Env("TcpClose", W("81 'conn' d3 8000000000000000")), Close(1ull << 63)},
      {"conn uint 64 max", Env("TcpClose", W("81 'conn' cf ffffffffffffffff")), Close(~0ull)},
      {"conn uint 32", Env("TcpClose", W("81 'conn' ce ffffffff")), Close(0xffffffff)},
      // ---- text fields ----
      {"text as bin 8", TokWithBound("c4 03 683a31"), kTok},
      {"text as bin 16", TokWithBound("c5 0003 683a31"), kTok},
      {"text as bin 32", TokWithBound("c6 00000003 683a31"), kTok},
      {"text as str 8", TokWithBound("d9 03 683a31"), kTok},
      {"text as str 16", TokWithBound("da 0003 683a31"), kTok},
      {"text as str 32", TokWithBound("db 00000003 683a31"), kTok},
      {"text nil is empty", TokWithBound("c0"), Tok(5, "", "s")},
      {"text bytes unchanged (no UTF-8 check)", TokWithBound("a2 ff00"),
       Tok(5, std::string("\xff\x00", 2), "s")},
      {"text as integer refused", TokWithBound("05"),
       std::string("unexpected type code 0x05 for text")},
      {"text as array refused", TokWithBound("90"),
       std::string("unexpected type code 0x90 for text")},
      {"text as map refused", TokWithBound("80"),
       std::string("unexpected type code 0x80 for text")},
      // ---- byte-list fields ----
      {"bytes as bin 8", DataWith("c4 02 6869"), Data(1, kHi)},
      {"bytes as bin 16", DataWith("c5 0002 6869"), Data(1, kHi)},
      {"bytes as bin 32", DataWith("c6 00000002 6869"), Data(1, kHi)},
      {"bytes as fixstr", DataWith("a2 6869"), Data(1, kHi)},
      {"bytes as str 8", DataWith("d9 02 6869"), Data(1, kHi)},
      {"bytes as str 16", DataWith("da 0002 6869"), Data(1, kHi)},
      {"bytes as str 32", DataWith("db 00000002 6869"), Data(1, kHi)},
      {"bytes nil is absent", DataWith("c0"), Data(1, std::nullopt)},
      {"bytes empty bin is present", DataWith("c4 00"), Data(1, Bytes{})},
      {"bytes empty str is present", DataWith("a0"), Data(1, Bytes{})},
      {"bytes as integer refused", DataWith("05"),
       std::string("unexpected type code 0x05 for bytes")},
      {"bytes as array refused", DataWith("91 01"),
       std::string("unexpected type code 0x91 for bytes")},
      // ---- map keys ----
      {"integer key refused", Env("TunnelOk", W("81 01 05")),
       std::string("unexpected type code 0x01 for a map key")},
      {"array key refused", Env("TunnelOk", W("81 90 05")),
       std::string("unexpected type code 0x90 for a map key")},
      {"invalid code in a skipped value", Env("TunnelOk", W("81 'x' c1")),
       std::string("invalid type code 0xc1")},
      // ---- the envelope ----
      {"envelope keys in another order", W("82 'c' 81 'conn' 03 't' 'TcpClose'"), Close(3)},
      {"envelope as map 16", W("de 0002 't' 'TcpClose' 'c' 81 'conn' 03"), Close(3)},
      {"envelope as map 32", W("df 00000002 't' 'TcpClose' 'c' 81 'conn' 03"), Close(3)},
      {"envelope name as bin", W("82 't' c4 08 546370436c6f7365 'c' 81 'conn' 03"), Close(3)},
      {"envelope as array", W("92 'TcpClose' 81 'conn' 03"), Close(3)},
      {"envelope with unknown key", W("83 'x' 91 80 't' 'TcpClose' 'c' 81 'conn' 03"), Close(3)},
      {"envelope name given twice", W("83 't' 'Ping' 't' 'TcpClose' 'c' 81 'conn' 03"), Close(3)},
      {"record inside as array", W("82 't' 'TcpClose' 'c' 91 03"), Close(3)},
      {"bytes after the envelope ignored", Cat({Env("TcpClose", W("81 'conn' 03")), W("c1 ff 00")}),
       Close(3)},
      {"envelope nil", W("c0"), std::string(R"(unknown ServerMsg variant "")")},
      {"envelope as integer", W("05"), std::string("unexpected type code 0x05 for a record")},
      {"envelope array of 1", W("91 'Ping'"),
       std::string("array of 1 elements for a record of 2 fields")},
      {"envelope array of 3", W("93 'Ping' 80 80"),
       std::string("array of 3 elements for a record of 2 fields")},
      {"envelope name as integer", W("81 't' 05"),
       std::string("unexpected type code 0x05 for text")},
      {"Ping with a malformed c", W("82 't' 'Ping' 'c' c1"), std::string("invalid type code 0xc1")},
      // ---- end of input ----
      {"empty body", W(""), std::string("EOF")},
      {"map ends before a key", W("82 't' 'TcpClose'"), std::string("EOF")},
      {"ends inside a name", W("82 't' a8 546370"), std::string("unexpected EOF")},
      {"ends inside a length", W("82 't' d9"), std::string("unexpected EOF")},
      {"ends inside c", W("82 't' 'TcpClose' 'c' 81 'conn' cf 0000"),
       std::string("unexpected EOF")},
      {"c map short of entries", W("82 't' 'TcpClose' 'c' 82 'conn' 03"), std::string("EOF")},
      {"huge map count", W("df ffffffff 't' 'Ping'"), std::string("EOF")},
      {"huge array in a skipped value", W("82 'x' dd ffffffff 't' 'Ping'"), std::string("EOF")},
      {"huge string length", W("82 't' db ffffffff 41"), std::string("unexpected EOF")},
  };
}

// start has Ping set, so every successful case also shows that the decoder replaces the whole
// message rather than setting one more slot on top of it.
TEST(ProtoAccept, ServerSideTable) {
  ServerMsg start;
  start.Ping = true;
  ExpectReads(ServerCases(), start);
}

// Running out before any value and running out partway through one are different error kinds, and
// Is matches only its own kind. The second body is the "ends inside a name" case: the name stops
// after three bytes.
TEST(ProtoAccept, EndOfInputKinds) {
  ServerMsg m;
  Status eof = unmarshal(W(""), m);
  EXPECT_TRUE(eof.error().Is(kEOF));
  EXPECT_FALSE(eof.error().Is(kUnexpectedEOF));
  Status mid = unmarshal(W("82 't' a8 546370"), m);
  EXPECT_TRUE(mid.error().Is(kUnexpectedEOF));
  EXPECT_FALSE(mid.error().Is(kEOF));
}

// ClientMsg follows the same reading rules as ServerMsg. For example, public_port 0x00010005
// reduced modulo 2^16 gives 5, and -1 wraps to 65535. In the array form, Hello's elements follow
// field order (version, secret, name): a binary secret reads as present text and a nil name as
// empty text. A name that belongs to the other side is refused as unknown.
TEST(ProtoAccept, RelaySideReadsAgentRecordsTheSameWay) {
  ClientMsg open;
  open.OpenTunnel = OpenTunnel{1, "Tcp", 5};
  ClientMsg openMax;
  openMax.OpenTunnel = OpenTunnel{1, "Tcp", 65535};
  ClientMsg hello;
  hello.Hello = Hello{1, std::nullopt, "pc"};
  ClientMsg helloSecret;
  helloSecret.Hello = Hello{1, "s", ""};
  ClientMsg udp;
  udp.UdpData = UdpData{2, "p", Bytes{'h', 'i'}};
  ExpectReads<ClientMsg>({
      {"port uint 32 reduced modulo 2^16",
       Env("OpenTunnel", W("83 'tid' 01 'proto' 'Tcp' 'public_port' ce 00010005")), open},
      {"port -1 wraps",
       Env("OpenTunnel", W("83 'public_port' ff 'proto' c4 03 546370 'tid' cc 01")), openMax},
      {"hello secret nil is absent", Env("Hello", W("83 'version' 01 'secret' c0 'name' 'pc'")),
       hello},
      {"hello secret missing is absent", Env("Hello", W("82 'name' 'pc' 'version' 01")), hello},
      {"hello as array", Env("Hello", W("93 01 c4 01 73 c0")), helloSecret},
      {"udp data as str", Env("UdpData", W("83 'tid' 02 'peer' 'p' 'data' 'hi'")), udp},
      {"unknown name", W("81 't' 'HelloOk'"),
       std::string(R"(unknown ClientMsg variant "HelloOk")")},
      {"Hello without c", W("81 't' 'Hello'"), std::string("EOF")},
      {"port as float", Env("OpenTunnel", W("81 'public_port' cb 3ff0000000000000")),
       std::string("unexpected type code 0xcb for an unsigned integer")},
  });
}

// The first record hides the three known keys behind the deep value, so decoding them correctly
// shows that skipping found the exact end of the nesting.
TEST(ProtoAccept, DeepNestingInASkippedValueIsHarmless) {
  // A skipped value nested far deeper than any stack could recurse.
  const std::size_t depth = 200000;
  Bytes record = W("84 'x'");
  record.insert(record.end(), depth, 0x91);  // arrays of one element, each inside the last
  // One innermost element completes every level at once, because each array holds exactly one
  // element.
  record.push_back(0x01);
  const Bytes rest = W("'tid' 05 'bound' 'h:1' 'slug' 's'");
  record.insert(record.end(), rest.begin(), rest.end());
  ServerMsg m;
  ASSERT_TRUE(unmarshal(Env("TunnelOk", record), m).ok());
  EXPECT_EQ(m, kTok);

  // The second body stops right after the last array opening, with no element inside it; the same
  // m is reused here.
  Bytes unfinished = W("82 't' 'Ping' 'c'");
  unfinished.insert(unfinished.end(), depth, 0x91);
  Status s = unmarshal(unfinished, m);
  ASSERT_FALSE(s.ok());
  // The input ends where a value should begin, so the kind is kEOF, not kUnexpectedEOF, as in "c
  // map short of entries" above.
  EXPECT_TRUE(s.error().Is(kEOF));
}

}  // namespace
}  // namespace corvale::proto
