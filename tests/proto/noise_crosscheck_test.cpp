// Cross-check against an independent Noise implementation (Debian's
// python3-dissononce): it completes sessions with our initiator and with our
// responder, in both suites, and each side opens what the other sealed.
//
// The script is stateless: each run rebuilds its side from the messages so
// far, which works because its ephemeral key is fixed by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proto/noise.h"
#include "python_script.h"
#include "wire_text.h"

namespace corvale::proto::noise {
namespace {

using testing::B;
using testing::FromHex;

// Hex as the script reads it.
std::string ToHex(ByteView b) {
  // Hex without separators.
  return testing::Hex(b, "");
}

// The fixture is parameterised over the two suites and runs noise_crosscheck.py, which needs
// python3-dissononce.
class NoiseCrossCheck : public testing::PythonScriptTest<::testing::TestWithParam<Suite>> {
 protected:
  NoiseCrossCheck() : PythonScriptTest("noise_crosscheck.py", "python3-dissononce") {}

  // Runs their side through `steps`; returns one output per step.
  std::vector<Bytes> Them(const std::string& role, const std::string& keys,
                          const std::vector<std::pair<std::string, Bytes>>& steps) {
    // The spec gives the role, the suite, the prologue, the pre-shared key, their fixed ephemeral
    // key, the static key field from keys, and each step as an action with hex data.
    std::ostringstream spec;
    spec << R"({"role":")" << role << R"(","suite":")"
         << (GetParam() == Suite::AESGCM_SHA256 ? "AESGCM_SHA256" : "ChaChaPoly_BLAKE2s")
         << R"(","prologue":")" << ToHex(prologue_) << R"(","psk":")" << ToHex(psk_) << R"(","e":")"
         << ToHex(theirEphemeral_) << R"(",)" << keys << R"(,"steps":[)";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      spec << (i ? "," : "") << R"([")" << steps[i].first << R"(",")" << ToHex(steps[i].second)
           << R"("])";
    }
    spec << "]}";
    std::ofstream(dir_ / "spec.json") << spec.str();
    // The spec goes to the script on standard input; the script prints one hex line per step.
    std::istringstream f(RunScript("<" + (dir_ / "spec.json").string()));
    std::vector<Bytes> out;
    for (std::string line; std::getline(f, line);) out.push_back(FromHex(line));
    EXPECT_EQ(out.size(), steps.size());
    // Resizing after the count check lets callers index by step even when the script returned too
    // few lines.
    out.resize(steps.size());
    return out;
  }

  const Bytes prologue_ = B("corvale cross-check");
  // Hash with a fixed suite only produces constant 32-byte values; the same psk and ephemeral
  // serve both suites.
  const Key psk_ = *Hash(Suite::AESGCM_SHA256, B("psk"));
  const Key theirEphemeral_ = *Hash(Suite::AESGCM_SHA256, B("their ephemeral"));
  const Bytes big_ = Bytes(kMaxMessage - kTagLen, 0x5a);  // the largest transport plaintext
};

TEST_P(NoiseCrossCheck, TheyRespondToOurInitiator) {
  const KeyPair relay = *GenerateKeyPair();
  HandshakeState us = HandshakeState::Initiator(GetParam(), prologue_, relay.pub, psk_).value();
  const Bytes m0 = *us.WriteMessage(B("agent id"));
  // Their responder needs the relay's private key.
  const std::string keys = R"("s":")" + ToHex(relay.priv) + "\"";

  std::vector<std::pair<std::string, Bytes>> steps = {
      {"read", m0}, {"write", B("relay payload")}, {"write", big_}};
  // The read of m0 yields the agent id they decrypted, and each write yields the message they
  // sent.
  std::vector<Bytes> out = Them("responder", keys, steps);
  EXPECT_EQ(out[0], B("agent id"));
  EXPECT_EQ(*us.ReadMessage(out[1]), B("relay payload"));
  // Split returns two cipher states: first carries initiator-to-responder traffic and second the
  // reverse, as used here and below.
  auto cs = us.Split();
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(*cs->second.DecryptWithAd({}, out[2]), big_);

  // The script keeps no state, so the second run replays the first three steps and then reads the
  // two transport messages; their results are at indexes 3 and 4.
  steps.push_back({"read", *cs->first.EncryptWithAd({}, B("from us"))});
  steps.push_back({"read", *cs->first.EncryptWithAd({}, big_)});
  out = Them("responder", keys, steps);
  EXPECT_EQ(out[3], B("from us"));
  EXPECT_EQ(out[4], big_);
}

TEST_P(NoiseCrossCheck, TheirInitiatorReachesOurResponder) {
  const KeyPair relay = *GenerateKeyPair();
  // Their initiator needs only the relay's public key.
  const std::string keys = R"("rs":")" + ToHex(relay.pub) + "\"";
  std::vector<std::pair<std::string, Bytes>> steps = {{"write", B("their agent id")}};
  const Bytes m0 = Them("initiator", keys, steps)[0];

  HandshakeState us = HandshakeState::Responder(GetParam(), prologue_, relay, psk_).value();
  EXPECT_EQ(*us.ReadMessage(m0), B("their agent id"));
  const Bytes m1 = *us.WriteMessage(B("ok"));
  auto cs = us.Split();
  ASSERT_TRUE(cs.ok());

  steps.push_back({"read", m1});
  // Our responder seals with second, the responder-to-initiator direction.
  steps.push_back({"read", *cs->second.EncryptWithAd({}, big_)});
  steps.push_back({"write", B("from them")});
  std::vector<Bytes> out = Them("initiator", keys, steps);
  // The same m0 on the replay shows that the fixed ephemeral rebuilt an identical session.
  EXPECT_EQ(out[0], m0) << "their side rebuilt the same session";
  EXPECT_EQ(out[1], B("ok"));
  EXPECT_EQ(out[2], big_);
  EXPECT_EQ(*cs->first.DecryptWithAd({}, out[3]), B("from them"));
}

INSTANTIATE_TEST_SUITE_P(Suites, NoiseCrossCheck,
                         ::testing::Values(Suite::ChaChaPoly_BLAKE2s, Suite::AESGCM_SHA256),
                         [](const auto& info) {
                           // Each instantiation is named after its suite.
                           return info.param == Suite::AESGCM_SHA256 ? "AESGCM_SHA256"
                                                                     : "ChaChaPoly_BLAKE2s";
                         });

}  // namespace
}  // namespace corvale::proto::noise
