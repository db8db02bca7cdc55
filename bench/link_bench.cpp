// The encrypted link's costs: sealing and opening the largest transport
// message in each suite (the one the version byte names should be the faster
// here), a 64 KiB stream through the link's own framing, and one handshake.
#include <benchmark/benchmark.h>

#include "proto/link.h"
#include "proto/noise.h"

namespace {

using namespace corvale::proto;
using noise::Bytes;
using noise::Suite;

// Builds a finished session for one suite: a fresh relay key pair, the same pre-shared key on both
// sides, and the two handshake messages exchanged in order (initiator writes, responder reads,
// then the reverse). The first state of each side's split is returned, used below as the sending
// end and the receiving end.
std::pair<noise::CipherState, noise::CipherState> Session(Suite suite) {
  const noise::KeyPair relay = *noise::GenerateKeyPair();
  const noise::Key psk{};
  auto init = noise::HandshakeState::Initiator(suite, {}, relay.pub, psk).value();
  auto resp = noise::HandshakeState::Responder(suite, {}, relay, psk).value();
  (void)resp.ReadMessage(*init.WriteMessage({}));
  (void)init.ReadMessage(*resp.WriteMessage({}));
  auto cs = init.Split().value();
  auto rs = resp.Split().value();
  return {std::move(cs.first), std::move(rs.first)};
}

void SealOpen(benchmark::State& state, Suite suite) {
  auto [send, recv] = Session(suite);
  // The plaintext is sized so that it plus the tag fills kMaxMessage, making each sealed message
  // the largest the transport allows.
  const std::size_t n = noise::kMaxMessage - noise::kTagLen;
  Bytes plain(n, 0x5a), wire(n + noise::kTagLen), back(n);
  // Each round seals once and opens once; a failure on either side ends the run with an error
  // rather than timing a broken session.
  for (auto _ : state) {
    if (!send.EncryptWithAd({}, plain, wire.data()).ok() ||
        !recv.DecryptWithAd({}, wire, back.data()).ok()) {
      state.SkipWithError("crypto failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  // Throughput counts the plaintext once per round, although each round both seals and opens it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK_CAPTURE(SealOpen, ChaChaPoly_BLAKE2s, Suite::ChaChaPoly_BLAKE2s);
BENCHMARK_CAPTURE(SealOpen, AESGCM_SHA256, Suite::AESGCM_SHA256);

// 64 KiB of stream through Transport::Seal and Open (two transport messages).
void LinkStream(benchmark::State& state) {
  const noise::KeyPair relay = *noise::GenerateKeyPair();
  // The link's own handshake: Hello goes to the responder, its Reply comes back, and then each
  // side hands over its Transport.
  link::Initiator in = link::Initiator::Start(relay.pub, "secret", {}).value();
  link::Responder out(relay, "secret");
  (void)out.Feed(in.Hello());
  (void)in.Feed(out.Reply());
  link::Transport agent = in.TakeTransport(), relaySide = out.TakeTransport();
  const Bytes plain(64 * 1024, 0x5a);
  Bytes wire, back;
  for (auto _ : state) {
    // Both buffers start each round empty, so the timing covers only this round's sealing and
    // opening.
    wire.clear();
    back.clear();
    if (!agent.Seal(plain, wire).ok() || !relaySide.Open(wire, back).ok()) {
      state.SkipWithError("link failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(LinkStream);

// Both sides of one full handshake, ephemeral key generation included.
void Handshake(benchmark::State& state, Suite suite) {
  const noise::KeyPair relay = *noise::GenerateKeyPair();
  const noise::Key psk{};
  for (auto _ : state) {
    // A new handshake per round on both sides, so every round pays for a full exchange.
    auto init = noise::HandshakeState::Initiator(suite, {}, relay.pub, psk).value();
    auto resp = noise::HandshakeState::Responder(suite, {}, relay, psk).value();
    if (!resp.ReadMessage(*init.WriteMessage({})).ok() ||
        !init.ReadMessage(*resp.WriteMessage({})).ok()) {
      state.SkipWithError("handshake failed");
      break;
    }
    // Split stays inside the timed loop and its result is kept, so the key derivation counts too.
    benchmark::DoNotOptimize(init.Split());
  }
}
BENCHMARK_CAPTURE(Handshake, ChaChaPoly_BLAKE2s, Suite::ChaChaPoly_BLAKE2s)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Handshake, AESGCM_SHA256, Suite::AESGCM_SHA256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
