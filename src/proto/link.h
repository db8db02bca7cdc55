// The encrypted link's byte format, over byte buffers only (no sockets), so
// the agent's and the relay's connection code can both drive it.
//
//   agent -> relay   version (1 byte, never 0x00: a plaintext frame starts
//                    with 0x00), key id (8 bytes), u16 length, handshake
//                    message 1 (payload: whatever the agent sends, e.g. its
//                    instance id)
//   relay -> agent   u16 length, handshake message 2; or u16 0 and one
//                    reason byte when the relay refuses the handshake
//   then both ways   u16 length, transport message (at most 65535 bytes)
//
// Lengths are big-endian. docs/protocol.md has the full description.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/noise.h"

namespace corvale::proto::link {

using noise::Bytes;
using noise::ByteView;
using noise::Key;
using noise::KeyPair;

// 0x01: Noise_NKpsk0_25519_AESGCM_SHA256 (measured faster than the ChaCha20
// suite on x86-64 with AES-NI). Other non-zero values are reserved.
constexpr std::uint8_t kVersion = 0x01;
constexpr noise::Suite kSuite = noise::Suite::AESGCM_SHA256;
constexpr std::size_t kKeyIdLen = 8;
constexpr std::size_t kMaxMessage = noise::kMaxMessage;
constexpr std::size_t kMaxPlaintext = kMaxMessage - noise::kTagLen;
// The most an agent can make the relay buffer before the handshake is checked.
constexpr std::size_t kMaxHello = 1 + kKeyIdLen + 2 + kMaxMessage;

// Error kinds (Error::Is), for the status the agent shows.
inline constexpr std::string_view kKeyMismatch = "link.key_mismatch";
inline constexpr std::string_view kWrongSecret = "link.wrong_secret";
inline constexpr std::string_view kBadVersion = "link.bad_version";
inline constexpr std::string_view kMalformed = "link.malformed";
inline constexpr std::string_view kTampered = "link.tampered";

// Reason bytes of a refusal.
enum class Refusal : std::uint8_t {
  KeyMismatch = 1,
  WrongSecret = 2,
  BadVersion = 3,
  Malformed = 4
};

// The Noise PSK: SHA-256("corvale link psk v1" || 0x00 || secret), so a secret
// of any length gives 32 bytes and the raw secret never enters the handshake.
Key DerivePsk(std::string_view secret);

// The first 8 bytes of SHA-256("corvale relay key id v1" || 0x00 || key): lets an
// honest relay tell "you pinned another key" from "wrong secret".
std::array<std::uint8_t, kKeyIdLen> KeyId(const Key& relay_public);

// After the handshake: one direction's sealing, the other's opening.
class Transport {
 public:
  Transport(noise::CipherState send, noise::CipherState recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}

  // Appends plaintext to `out` as transport messages of at most kMaxMessage
  // bytes each (a long plaintext is split).
  Status Seal(ByteView plaintext, Bytes& out);

  // The same into memory the caller keeps (a scratch buffer that is never
  // shrunk, so nothing is zero-filled or reallocated per write); `out` holds
  // at least SealedSize(plaintext.size()) bytes. Returns the bytes written.
  Result<std::size_t> Seal(ByteView plaintext, std::span<std::uint8_t> out);
  static std::size_t SealedSize(std::size_t plaintext);

  // Seals several buffers in order, as one stream, into `out`, which only
  // grows (the scratch buffer above). Returns the bytes written.
  template <class Pieces>
  Result<std::size_t> SealAll(const Pieces& pieces, Bytes& out) {
    std::size_t need = 0;
    for (const auto& p : pieces) need += SealedSize(p.size());
    if (out.size() < need) out.resize(need);
    std::size_t used = 0;
    for (const auto& p : pieces) {
      if (p.empty()) continue;
      Result<std::size_t> n = Seal(ByteView(p.data(), p.size()), std::span(out).subspan(used));
      if (!n) return n.error();
      used += *n;
    }
    return used;
  }

  // Consumes wire bytes, keeping a partial message for the next call, and
  // appends the plaintext of every complete message to `out`. A message that
  // fails authentication ends the link: this and every later call fail, and
  // nothing of that message reaches `out`.
  Status Open(ByteView wire, Bytes& out);

  // The same, decrypting straight into `out`, which holds at least
  // OpenBound(wire.size()) bytes (e.g. the free end of a read-ahead buffer).
  // Returns the plaintext bytes written.
  Result<std::size_t> Open(ByteView wire, std::span<std::uint8_t> out);
  std::size_t OpenBound(std::size_t wire) const { return pending_.size() + wire; }

  std::size_t Buffered() const { return pending_.size(); }

 private:
  // place(n) gives where the next n plaintext bytes go.
  template <class Place>
  Status OpenWith(ByteView wire, Place place);
  Status OpenOne(ByteView message, std::uint8_t* out);

  noise::CipherState send_, recv_;
  Bytes pending_;  // an incomplete message, length prefix included
  std::optional<Error> failed_;
};

// The agent's side.
class Initiator {
 public:
  // Builds the first flight; `payload` travels encrypted in handshake message 1.
  static Result<Initiator> Start(const Key& relay_public, std::string_view secret, ByteView payload,
                                 const std::optional<KeyPair>& ephemeral = std::nullopt);

  const Bytes& Hello() const { return hello_; }

  // Consumes the relay's reply; returns how many bytes it used (the rest are
  // transport messages for the Transport). Done() once the reply is complete.
  Result<std::size_t> Feed(ByteView in);
  bool Done() const { return transport_.has_value(); }
  Transport TakeTransport() { return std::move(*transport_); }

 private:
  noise::HandshakeState hs_;
  Bytes hello_;
  Bytes pending_;
  std::optional<Transport> transport_;
};

// The relay's side.
class Responder {
 public:
  Responder(KeyPair static_key, std::string_view secret,
            const std::optional<KeyPair>& ephemeral = std::nullopt);

  // Consumes the agent's first flight; returns how many bytes it used. Once
  // Done(), send Reply() and use the Transport. On an error, send Reply() if
  // it is not empty (the refusal) and close.
  Result<std::size_t> Feed(ByteView in);
  bool Done() const { return transport_.has_value(); }
  const Bytes& Reply() const { return reply_; }
  const Bytes& Payload() const { return payload_; }
  Transport TakeTransport() { return std::move(*transport_); }

 private:
  Result<std::size_t> Refuse(Refusal why, Error err);

  KeyPair s_;
  Key psk_;
  std::optional<KeyPair> e_;
  Bytes pending_;
  Bytes reply_;
  Bytes payload_;
  std::optional<Transport> transport_;
  bool failed_ = false;
};

}  // namespace corvale::proto::link
