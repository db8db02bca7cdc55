// The Noise state machine against published test vectors, and its refusals.
#include <gtest/gtest.h>

#include <string>

#include "proto/noise.h"
#include "wire_text.h"

namespace corvale::proto::noise {
namespace {

using testing::B;
using testing::FromHex;

// Decodes the hex through FromHex and copies the bytes into a zero-initialised Key, so a string
// shorter than a Key leaves the remaining bytes zero.
Key KeyHex(std::string_view hex) {
  const Bytes b = FromHex(hex);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The NKpsk0 vectors of the cacophony vector file (vectors/cacophony.txt of
// the cacophony Haskell implementation). Every vector there shares the keys,
// prologue, psk and payloads; messages 0-1 are the handshake, 2-5 transport
// messages alternating initiator -> responder, responder -> initiator.
// (The snow vector file has NKpsk0 only combined with further psk tokens.)
struct Vector {
  Suite suite;
  // Hex of the hash both sides must report from GetHandshakeHash once the two handshake messages
  // have been exchanged.
  const char* handshake_hash;
  // Entry i is the hex of the exact bytes WriteMessage (i = 0, 1) or EncryptWithAd (i = 2..5) must
  // produce for kPayloads[i]; adjacent string literals are joined into one string.
  const char* ciphertext[6];
};

// The two rows' first messages begin alike, and so do their second messages, because the ephemeral
// keys are fixed below; the rows differ only in the suite.
const Vector kVectors[] = {
    {Suite::ChaChaPoly_BLAKE2s,
     "6bd69bd4066f41f32e47134976f5bf01606f7a4a0e04369fe61158b06f3a144e",
     {"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794427635ede06947b2d3acd77a36788"
      "aaaf17e9f5a8ac252e56"
      "0fb421ba161a2cf8",
      "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d682eb9cf4fee6816c8c8cfd34c1"
      "5774321e234e3a426d7c"
      "fd3f13e5e84d04",
      "b6645684db57679aa08f0b3352d58f32ec7f1e1a02083d5bd54277",
      "473a9a4109eba0939e934640d318984df8d0900aa922f0195a09ad",
      "c8c44a16fff728f83e61272382149feadd3eb0ee1bab6313f84c72fe1581225236",
      "21354f87158ac5e357529e87e8c84cfcdb49c8a080550c8f908d05ef7ea82ca525e3d1398e"}},
    {Suite::AESGCM_SHA256,
     "c9855b6c52aeba6b7d07097d260e058ea90e85fa810c0c3e2ec3869f3f4319c9",
     {"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944052cffc8d5cdfaed3f9ca0a86c40"
      "6cf58d24cfc3cec1af50"
      "60fd25c4e8a5ac04",
      "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843afd57077a1747b71254c19bd798c"
      "87ac61a2d4808a30a137"
      "2f81b2cb4d85f6",
      "0ed5fabce6ef0ded315c4f213c51ea1e89be89f86c5dc98e50d15d",
      "ba3cbc8800e6eb1b585269dca0f00fdc21f830eb1a497589215f7f",
      "f1205cc05144bce5aad775bc12a7d569bfdd474337cdb03b09ae5478c0cd166eb4",
      "32b8e77e5be275d093618c2a1fef8b6c4c263b23a39d25cce751015d44a7b4003aa4f66512"}},
};

// Payload i is paired with ciphertext[i]; the last one holds a byte above 0x7f, which B copies
// unchanged.
const char* const kPayloads[6] = {"Ludwig von Mises",  "Murray Rothbard",
                                  "F. A. Hayek",       "Carl Menger",
                                  "Jean-Baptiste Say", "Eugen B\xf6hm von Bawerk"};
// Prologue and psk are the same for both sides, as the vectors require; a differing one would
// change every message.
const Bytes kPrologue = B("John Galt");
const Key kPsk = KeyHex("54686973206973206d7920417573747269616e20706572737065637469766521");
// Fixed ephemeral key pairs make the handshake deterministic, so its output can equal the vectors
// byte for byte.
const Key kInitEphemeral =
    KeyHex("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
const Key kRespStatic = KeyHex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
const Key kRespEphemeral =
    KeyHex("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
// The public key that KeyPairFromPrivate must derive from kRespStatic; it is checked before any
// message.
const Key kRespStaticPublic =
    KeyHex("31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");

// One run per row of kVectors, given through GetParam.
class NoiseVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(NoiseVectors, BothSidesReproduceEveryMessage) {
  const Vector& v = GetParam();
  SCOPED_TRACE(std::string(ProtocolName(v.suite)));
  const KeyPair rs = *KeyPairFromPrivate(kRespStatic);
  // Checking the derivation first means a key error shows up here rather than as mismatched
  // ciphertexts.
  ASSERT_EQ(rs.pub, kRespStaticPublic);

  // The initiator knows only the responder's public key, while the responder holds the whole
  // static pair; each side gets its fixed ephemeral pair.
  auto init = HandshakeState::Initiator(v.suite, kPrologue, rs.pub, kPsk,
                                        *KeyPairFromPrivate(kInitEphemeral));
  auto resp =
      HandshakeState::Responder(v.suite, kPrologue, rs, kPsk, *KeyPairFromPrivate(kRespEphemeral));
  ASSERT_TRUE(init.ok() && resp.ok());

  // Messages go strictly in turn: the initiator writes message 0 and the responder reads it before
  // writing message 1, because each step mixes the previous message into the state.
  Result<Bytes> m0 = init->WriteMessage(B(kPayloads[0]));
  ASSERT_TRUE(m0.ok()) << m0.error().text();
  EXPECT_EQ(*m0, FromHex(v.ciphertext[0]));
  EXPECT_EQ(*resp->ReadMessage(*m0), B(kPayloads[0]));

  Result<Bytes> m1 = resp->WriteMessage(B(kPayloads[1]));
  ASSERT_TRUE(m1.ok()) << m1.error().text();
  EXPECT_EQ(*m1, FromHex(v.ciphertext[1]));
  EXPECT_EQ(*init->ReadMessage(*m1), B(kPayloads[1]));

  // Two messages complete this pattern, so both sides must be finished and agree on the hash.
  ASSERT_TRUE(init->Finished() && resp->Finished());
  EXPECT_EQ(init->GetHandshakeHash(), KeyHex(v.handshake_hash));
  EXPECT_EQ(resp->GetHandshakeHash(), KeyHex(v.handshake_hash));

  // In each pair, first carries initiator-to-responder traffic and second carries
  // responder-to-initiator traffic. For example, i = 2 encrypts with ic->first and decrypts with
  // rc->first, and i = 3 uses rc->second and ic->second.
  auto ic = init->Split();
  auto rc = resp->Split();
  ASSERT_TRUE(ic.ok() && rc.ok());
  for (int i = 2; i < 6; ++i) {
    const bool fromInitiator = i % 2 == 0;
    CipherState& sender = fromInitiator ? ic->first : rc->second;
    CipherState& receiver = fromInitiator ? rc->first : ic->second;
    // Each call takes the next nonce, so the messages must be produced in this order to match the
    // vectors.
    Result<Bytes> ct = sender.EncryptWithAd({}, B(kPayloads[i]));
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(*ct, FromHex(v.ciphertext[i])) << "message " << i;
    Result<Bytes> pt = receiver.DecryptWithAd({}, *ct);
    ASSERT_TRUE(pt.ok()) << "message " << i;
    EXPECT_EQ(*pt, B(kPayloads[i]));
  }
}

// The test name comes from the suite; any suite other than AESGCM_SHA256 is labelled
// ChaChaPoly_BLAKE2s.
INSTANTIATE_TEST_SUITE_P(Cacophony, NoiseVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) {
                           return info.param.suite == Suite::AESGCM_SHA256 ? "AESGCM_SHA256"
                                                                           : "ChaChaPoly_BLAKE2s";
                         });

// A handshake between our two sides with fresh keys.
struct Pair {
  HandshakeState init, resp;
};
// Both sides are built without an ephemeral argument, so keys are fresh each call. The initiator
// pins `pinned.pub` while the responder uses `actual`, and the two psks may differ, which lets
// tests create a mismatch.
Pair Handshake(Suite suite, const Key& initPsk, const Key& respPsk, const KeyPair& pinned,
               const KeyPair& actual) {
  return Pair{HandshakeState::Initiator(suite, kPrologue, pinned.pub, initPsk).value(),
              HandshakeState::Responder(suite, kPrologue, actual, respPsk).value()};
}

TEST(Noise, WrongPskOrWrongStaticKeyFailsAtTheResponder) {
  const KeyPair relay = *GenerateKeyPair();
  const KeyPair other = *GenerateKeyPair();
  Key otherPsk = kPsk;
  // Flipping the lowest bit of byte 0 makes the psk differ by exactly one bit.
  otherPsk[0] ^= 1;
  struct Case {
    const char* name;
    Key respPsk;
    KeyPair actual;
  } cases[] = {{"wrong psk", otherPsk, relay}, {"wrong static key", kPsk, other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Handshake(Suite::AESGCM_SHA256, kPsk, c.respPsk, relay, c.actual);
    Result<Bytes> m0 = p.init.WriteMessage(B("id"));
    ASSERT_TRUE(m0.ok());
    Result<Bytes> got = p.resp.ReadMessage(*m0);
    // The mismatch surfaces when the responder reads message 0, because its payload is sealed
    // under keys mixed from the psk and the responder's static key; the initiator's write itself
    // succeeds.
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(kDecryptFailed)) << got.error().text();
  }
}

// Each byte of one transport message is corrupted in turn by flipping its top bit (0x80), and
// every corrupted copy must fail authentication.
TEST(Noise, EveryFlippedBitOfATransportMessageIsRejected) {
  const KeyPair relay = *GenerateKeyPair();
  for (Suite suite : {Suite::ChaChaPoly_BLAKE2s, Suite::AESGCM_SHA256}) {
    Pair p = Handshake(suite, kPsk, kPsk, relay, relay);
    // The handshake uses empty payloads; only the split ciphers matter here.
    ASSERT_TRUE(p.resp.ReadMessage(*p.init.WriteMessage({})).ok());
    ASSERT_TRUE(p.init.ReadMessage(*p.resp.WriteMessage({})).ok());
    auto ic = p.init.Split();
    auto rc = p.resp.Split();
    const Bytes ct = *ic->first.EncryptWithAd({}, B("tunnel bytes"));
    for (std::size_t i = 0; i < ct.size(); ++i) {
      Bytes bad = ct;
      bad[i] ^= 0x80;
      Result<Bytes> pt = rc->first.DecryptWithAd({}, bad);
      ASSERT_FALSE(pt.ok()) << "byte " << i;
      EXPECT_TRUE(pt.error().Is(kDecryptFailed));
    }
    // A failed attempt does not use up the nonce: the genuine message still opens.
    EXPECT_EQ(*rc->first.DecryptWithAd({}, ct), B("tunnel bytes"));
  }
}

TEST(Noise, MessagesOutOfTurnOrTooLongAreRefused) {
  const KeyPair relay = *GenerateKeyPair();
  Pair p = Handshake(Suite::AESGCM_SHA256, kPsk, kPsk, relay, relay);
  // The responder writing first is out of turn.
  EXPECT_TRUE(p.resp.WriteMessage({}).error().Is(kBadMessage));
  // So is the initiator reading before it has written.
  EXPECT_TRUE(p.init.ReadMessage(Bytes(64)).error().Is(kBadMessage));
  // Message 0 carries a kDhLen-byte key and a kTagLen-byte tag, so the payload may be at most
  // kMaxMessage - kDhLen - kTagLen bytes; one byte more gives kTooLong.
  EXPECT_TRUE(p.init.WriteMessage(Bytes(kMaxMessage - kDhLen - kTagLen + 1)).error().Is(kTooLong));
  // A 10-byte message 0 is refused as malformed.
  EXPECT_TRUE(p.resp.ReadMessage(Bytes(10)).error().Is(kBadMessage));
  // A payload exactly at the limit succeeds, which also shows that the earlier refusals left the
  // initiator able to write its first message.
  EXPECT_TRUE(p.init.WriteMessage(Bytes(kMaxMessage - kDhLen - kTagLen)).ok());
}

}  // namespace
}  // namespace corvale::proto::noise
