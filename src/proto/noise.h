// The Noise protocol framework, revision 34, for the one pattern the encrypted
// link speaks (NKpsk0) and two cipher suites. CipherState, SymmetricState and
// HandshakeState follow the framework's own split and names one to one, so the
// code can be read beside its document. Primitives come from libgcrypt; HMAC
// and HKDF are built on the hash exactly as the framework defines them.
//
//   NKpsk0:
//     <- s
//     ...
//     -> psk, e, es
//     <- e, ee
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace corvale::proto::noise {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Suite {
  ChaChaPoly_BLAKE2s,  // 25519_ChaChaPoly_BLAKE2s
  AESGCM_SHA256,       // 25519_AESGCM_SHA256
};

constexpr std::size_t kDhLen = 32;
constexpr std::size_t kHashLen = 32;  // both suites' hashes are 32 bytes
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kMaxMessage = 65535;

using Key = std::array<std::uint8_t, 32>;

// Error kinds (Error::Is).
inline constexpr std::string_view kCryptoError = "noise.crypto";      // libgcrypt refused
inline constexpr std::string_view kDecryptFailed = "noise.decrypt";   // authentication failed
inline constexpr std::string_view kTooLong = "noise.too_long";        // over kMaxMessage
inline constexpr std::string_view kBadMessage = "noise.bad_message";  // short or out of turn

// The full protocol name, e.g. "Noise_NKpsk0_25519_AESGCM_SHA256".
std::string_view ProtocolName(Suite suite);

// Loads libgcrypt once (thread-safe); every function below calls it first.
Status Init();

struct KeyPair {
  Key priv{};
  Key pub{};
};

Result<KeyPair> GenerateKeyPair();
Result<KeyPair> KeyPairFromPrivate(const Key& priv);
Result<Key> Dh(const Key& priv, const Key& pub);
Result<Key> Hash(Suite suite, ByteView data);
Status Random(std::span<std::uint8_t> out);

class CipherState {
 public:
  CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  Status InitializeKey(Suite suite, const Key& k);

  // Writes plaintext.size() + kTagLen bytes to out (which may alias plaintext).
  Status EncryptWithAd(ByteView ad, ByteView plaintext, std::uint8_t* out);
  // Writes ciphertext.size() - kTagLen bytes to out; on failure out holds no
  // usable data and the nonce is not advanced.
  Status DecryptWithAd(ByteView ad, ByteView ciphertext, std::uint8_t* out);

  // Without a key these pass the data through, as the framework says.
  Result<Bytes> EncryptWithAd(ByteView ad, ByteView plaintext);
  Result<Bytes> DecryptWithAd(ByteView ad, ByteView ciphertext);

 private:
  Status SetIv();

  struct Handle;
  std::unique_ptr<Handle> h_;
  Suite suite_ = Suite::AESGCM_SHA256;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  Status InitializeSymmetric(Suite suite, std::string_view protocol_name);
  Status MixKey(ByteView ikm);
  Status MixHash(ByteView data);
  Status MixKeyAndHash(ByteView ikm);
  const Key& GetHandshakeHash() const { return h_; }
  Result<Bytes> EncryptAndHash(ByteView plaintext);
  Result<Bytes> DecryptAndHash(ByteView ciphertext);
  // (c1, c2): c1 carries initiator-to-responder traffic.
  Result<std::pair<CipherState, CipherState>> Split();

 private:
  Suite suite_ = Suite::AESGCM_SHA256;
  CipherState cs_;
  Key ck_{};
  Key h_{};
};

class HandshakeState {
 public:
  // The initiator knows the responder's static key in advance. `e` fixes the
  // ephemeral key (test vectors only); otherwise a fresh one is generated.
  static Result<HandshakeState> Initiator(Suite suite, ByteView prologue, const Key& rs,
                                          const Key& psk,
                                          const std::optional<KeyPair>& e = std::nullopt);
  static Result<HandshakeState> Responder(Suite suite, ByteView prologue, const KeyPair& s,
                                          const Key& psk,
                                          const std::optional<KeyPair>& e = std::nullopt);

  Result<Bytes> WriteMessage(ByteView payload);
  Result<Bytes> ReadMessage(ByteView message);  // the payload

  bool Finished() const { return step_ == 2; }
  const Key& GetHandshakeHash() const { return ss_.GetHandshakeHash(); }
  // After the last message: (c1, c2) as SymmetricState::Split.
  Result<std::pair<CipherState, CipherState>> Split() { return ss_.Split(); }

 private:
  static Result<HandshakeState> Initialize(Suite suite, bool initiator, ByteView prologue,
                                           const Key& rs, const Key& psk,
                                           const std::optional<KeyPair>& s,
                                           const std::optional<KeyPair>& e);

  Suite suite_ = Suite::AESGCM_SHA256;
  SymmetricState ss_;
  bool initiator_ = false;
  int step_ = 0;  // messages done
  std::optional<KeyPair> s_, e_;
  Key rs_{}, re_{}, psk_{};
};

}  // namespace corvale::proto::noise
