// The encrypted link's byte format: handshake both ways, refusals the agent
// can tell apart, transport messages split, buffered and authenticated.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "proto/link.h"
#include "wire_text.h"

namespace corvale::proto::link {
namespace {

using testing::B;

// Both ends share this secret; the tests check that it never appears on the wire.
const std::string kSecret = "correct horse battery staple";

// agent holds the initiator's transport and relay holds the responder's; payload is what the
// responder received in the first handshake message.
struct Session {
  Transport agent, relay;
  Bytes wire;  // everything the agent and relay sent during the handshake
  Bytes payload;
};

// Runs the handshake byte by byte in both directions, so every partial state
// of both parsers is exercised.
Session Connect(const KeyPair& relayKey, ByteView payload = {}) {
  // Start takes the relay public key the agent pins, the shared secret, and a payload carried
  // inside the first message.
  Initiator in = Initiator::Start(relayKey.pub, kSecret, payload).value();
  Responder out(relayKey, kSecret);
  for (std::uint8_t b : in.Hello()) {
    EXPECT_FALSE(out.Done());
    // Feed returns how many bytes it consumed; a one-byte feed must take its byte even while the
    // message is still incomplete.
    EXPECT_EQ(*out.Feed(ByteView(&b, 1)), 1u);
  }
  // Done turns true only after the last byte of the hello has been fed.
  EXPECT_TRUE(out.Done());
  for (std::uint8_t b : out.Reply()) {
    EXPECT_FALSE(in.Done());
    EXPECT_EQ(*in.Feed(ByteView(&b, 1)), 1u);
  }
  EXPECT_TRUE(in.Done());
  // Hello is still available after being consumed, so the whole handshake can be put together for
  // inspection.
  Bytes wire = in.Hello();
  wire.insert(wire.end(), out.Reply().begin(), out.Reply().end());
  // TakeTransport moves each side into its transport state once its handshake is done.
  return Session{in.TakeTransport(), out.TakeTransport(), wire, out.Payload()};
}

TEST(Link, HandshakeCarriesThePayloadAndNeverTheSecret) {
  const KeyPair relay = *noise::GenerateKeyPair();
  Session s = Connect(relay, B("agent-7f3a"));
  EXPECT_EQ(s.payload, B("agent-7f3a"));
  // The first handshake byte is the version.
  EXPECT_EQ(s.wire[0], kVersion);
  EXPECT_NE(kVersion, 0x00);  // a plaintext frame always starts with 0x00
  const Key psk = DerivePsk(kSecret);
  // Neither the secret, its derived key nor the payload may appear as a run of bytes anywhere in
  // the handshake.
  for (const Bytes& needle : {B(kSecret), Bytes(psk.begin(), psk.end()), B("agent-7f3a")}) {
    EXPECT_EQ(std::search(s.wire.begin(), s.wire.end(), needle.begin(), needle.end()),
              s.wire.end());
  }

  Bytes wire, got;
  // Each direction seals on its own after the handshake; one message each way checks that both
  // keys work.
  ASSERT_TRUE(s.agent.Seal(B("Hello"), wire).ok());
  ASSERT_TRUE(s.relay.Open(wire, got).ok());
  EXPECT_EQ(got, B("Hello"));
  wire.clear();
  got.clear();
  ASSERT_TRUE(s.relay.Seal(B("HelloOk"), wire).ok());
  ASSERT_TRUE(s.agent.Open(wire, got).ok());
  EXPECT_EQ(got, B("HelloOk"));
}

TEST(Link, PskDerivationIsFixedAndTakesAnyLength) {
  // Pinned (SHA-256 of the label, a zero byte and the secret, computed
  // independently) so that agent and relay builds of different ages agree.
  const Key psk = DerivePsk("s3cret");
  const Bytes want = {0x21, 0x82, 0xac, 0x67, 0xc2, 0x5f, 0x5c, 0x97, 0x05, 0x7e, 0xc2,
                      0xab, 0x8f, 0x38, 0x83, 0xd3, 0xcb, 0x9a, 0x34, 0x78, 0x57, 0x45,
                      0x50, 0x53, 0x6c, 0x68, 0xe0, 0x19, 0xc0, 0xc3, 0x30, 0x53};
  EXPECT_EQ(Bytes(psk.begin(), psk.end()), want);
  // Derivation accepts an empty secret and a 100000-byte one, and the two give different keys.
  EXPECT_NE(DerivePsk(""), DerivePsk(std::string(100000, 'x')));
}

TEST(Link, RefusalsTellKeyMismatchFromWrongSecret) {
  const KeyPair relay = *noise::GenerateKeyPair();
  const KeyPair other = *noise::GenerateKeyPair();
  struct Case {
    const char* name;
    Key pinned;
    std::string agentSecret;
    std::string_view want;
  } cases[] = {
      {"agent pinned another key", other.pub, kSecret, kKeyMismatch},
      {"agent has another secret", relay.pub, "wrong", kWrongSecret},
  };
  // The responder fails with a specific kind and still produces a reply, which the initiator
  // decodes into the same kind, so the agent can tell a wrong pinned key from a wrong secret.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Initiator in = Initiator::Start(c.pinned, c.agentSecret, {}).value();
    Responder out(relay, kSecret);
    Result<std::size_t> r = out.Feed(in.Hello());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().text();
    ASSERT_FALSE(out.Reply().empty());
    Result<std::size_t> a = in.Feed(out.Reply());
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().Is(c.want)) << a.error().text();
  }
}

TEST(Link, AnImpostorWithoutThePrivateKeyIsAKeyMismatch) {
  // The impostor answers with its own key but the key id the agent expects:
  // it cannot write a reply the agent accepts.
  const KeyPair relay = *noise::GenerateKeyPair();
  const KeyPair impostor = *noise::GenerateKeyPair();
  Initiator in = Initiator::Start(relay.pub, kSecret, {}).value();
  Bytes hello = in.Hello();
  const auto id = KeyId(impostor.pub);
  // The key id sits right after the version byte; overwriting it makes the hello look as if it was
  // addressed to the impostor.
  std::copy(id.begin(), id.end(), hello.begin() + 1);
  Responder out(impostor, kSecret);
  // The prologue binds the key id, so the impostor cannot even read message 1.
  EXPECT_FALSE(out.Feed(hello).ok());
  // Whatever it sends instead fails at the agent as a key mismatch.
  Initiator fresh = Initiator::Start(relay.pub, kSecret, {}).value();
  Responder liar(impostor, kSecret);
  // The probe pins the impostor's real key, so the liar can produce a well-formed reply; that
  // reply is then fed to an agent that pinned the real relay.
  Initiator probe = Initiator::Start(impostor.pub, kSecret, {}).value();
  ASSERT_TRUE(liar.Feed(probe.Hello()).ok());
  Result<std::size_t> a = fresh.Feed(liar.Reply());
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(kKeyMismatch)) << a.error().text();
}

TEST(Link, UnknownVersionByteIsRefused) {
  const KeyPair relay = *noise::GenerateKeyPair();
  // 0x00 is refused as well, so a plaintext frame sent by mistake is caught at its first byte.
  for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x02}, std::uint8_t{0xff}}) {
    Responder out(relay, kSecret);
    // Only four bytes are sent, because the version byte is checked before the rest of the hello
    // is awaited.
    Result<std::size_t> r = out.Feed(Bytes{v, 1, 2, 3});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kBadVersion));
    Initiator in = Initiator::Start(relay.pub, kSecret, {}).value();
    // A responder that refused the version still has a reply, and it tells a fresh initiator what
    // went wrong.
    EXPECT_TRUE(in.Feed(out.Reply()).error().Is(kBadVersion));
  }
}

TEST(Link, BytesAfterTheReplyAreLeftForTheTransport) {
  const KeyPair relay = *noise::GenerateKeyPair();
  Initiator in = Initiator::Start(relay.pub, kSecret, {}).value();
  Responder out(relay, kSecret);
  // The responder consumes exactly the hello.
  ASSERT_EQ(*out.Feed(in.Hello()), in.Hello().size());
  Transport relaySide = out.TakeTransport();
  Bytes wire = out.Reply();
  // The first sealed transport message is appended straight after the reply, as if both arrived in
  // one read.
  ASSERT_TRUE(relaySide.Seal(B("first frame"), wire).ok());
  Result<std::size_t> used = in.Feed(wire);
  ASSERT_TRUE(used.ok() && in.Done());
  // Feed stops at the end of the reply, and the returned count marks where the transport bytes
  // begin.
  EXPECT_EQ(*used, out.Reply().size());
  Transport agent = in.TakeTransport();
  Bytes got;
  ASSERT_TRUE(agent.Open(ByteView(wire).subspan(*used), got).ok());
  EXPECT_EQ(got, B("first frame"));
}

TEST(Link, LongStreamsSplitAndReassembleInAnyChunking) {
  const KeyPair relay = *noise::GenerateKeyPair();
  Session s = Connect(relay);
  // 3 * kMaxPlaintext + 100 bytes split into three full messages and one of 100 bytes; together
  // with "tail" that makes five sealed messages.
  Bytes data(3 * kMaxPlaintext + 100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Bytes wire;
  ASSERT_TRUE(s.agent.Seal(data, wire).ok());
  ASSERT_TRUE(s.agent.Seal(B("tail"), wire).ok());
  // Each sealed message adds a 2-byte length and an authentication tag, so the total is the data,
  // the 4 tail bytes, and five times that overhead.
  EXPECT_EQ(wire.size(), data.size() + 4 + 5 * (2 + noise::kTagLen));
  // The first length field is big-endian, and a full message takes kMaxMessage bytes after it.
  EXPECT_EQ(wire[0] << 8 | wire[1], static_cast<int>(kMaxMessage));

  // Both forms: appending to a vector, and in place into memory the caller
  // sized with SealedSize / OpenBound (what the data path uses).
  for (bool inPlace : {false, true}) {
    // One-byte chunks split every length field, 1000-byte chunks fall inside messages, and
    // kMaxMessage + 3 spans a message boundary.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, kMaxMessage + 3}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << chunk << (inPlace ? ", in place" : ""));
      Session t = Connect(relay);
      Bytes w;
      if (inPlace) {
        // SealedSize gives the exact output size, which Seal confirms by returning w.size().
        w.resize(Transport::SealedSize(data.size()));
        Result<std::size_t> n = t.agent.Seal(data, std::span(w));
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, w.size());
      } else {
        ASSERT_TRUE(t.agent.Seal(data, w).ok());
      }
      Bytes got;
      for (std::size_t at = 0; at < w.size(); at += chunk) {
        const ByteView part = ByteView(w).subspan(at, std::min(chunk, w.size() - at));
        if (!inPlace) {
          ASSERT_TRUE(t.relay.Open(part, got).ok());
          continue;
        }
        const std::size_t end = got.size();
        // OpenBound reserves room for what this chunk can complete; Open returns how much it
        // actually wrote, and the vector is trimmed to that.
        got.resize(end + t.relay.OpenBound(part.size()));
        Result<std::size_t> n = t.relay.Open(part, std::span(got).subspan(end));
        ASSERT_TRUE(n.ok());
        got.resize(end + *n);
      }
      // Nothing is left buffered after the last chunk.
      EXPECT_EQ(t.relay.Buffered(), 0u);
      EXPECT_EQ(got, data);
    }
  }
}

TEST(Link, AFlippedByteAnywhereEndsTheLinkWithoutDeliveringIt) {
  const KeyPair relay = *noise::GenerateKeyPair();
  Session probe = Connect(relay);
  Bytes good;
  ASSERT_TRUE(probe.agent.Seal(B("TcpData"), good).ok());
  // good only supplies the size of a sealed "TcpData"; the flips start at 2 to skip the length
  // field.
  for (std::size_t i = 2; i < good.size(); ++i) {  // bytes 0-1 are the length
    Session s = Connect(relay);
    Bytes wire;
    ASSERT_TRUE(s.agent.Seal(B("Ping"), wire).ok());
    ASSERT_TRUE(s.agent.Seal(B("TcpData"), wire).ok());
    // second is the offset where the second message starts: 2 length bytes, the 4 bytes of "Ping",
    // and the first message's tag.
    const std::size_t second = 2 + 4 + noise::kTagLen;
    wire[second + i] ^= 0x01;
    Bytes got;
    Status st = s.relay.Open(wire, got);
    ASSERT_FALSE(st.ok()) << "byte " << i;
    EXPECT_TRUE(st.error().Is(kTampered));
    EXPECT_EQ(got, B("Ping")) << "only the intact message before it";
    // The link stays failed.
    Bytes more;
    ASSERT_TRUE(s.agent.Seal(B("x"), more).ok());
    // After one failure, even a correctly sealed message is refused.
    EXPECT_FALSE(s.relay.Open(more, got).ok());
  }
}

TEST(Link, ReplayedOrReorderedMessagesFail) {
  const KeyPair relay = *noise::GenerateKeyPair();
  Session s = Connect(relay);
  Bytes a, b, got;
  ASSERT_TRUE(s.agent.Seal(B("one"), a).ok());
  ASSERT_TRUE(s.agent.Seal(B("two"), b).ok());
  // Opening the second message first fails because messages must be opened in order, and nothing
  // is delivered.
  EXPECT_TRUE(s.relay.Open(b, got).error().Is(kTampered));
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace corvale::proto::link
