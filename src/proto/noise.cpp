/*
 * Implements the Noise NKpsk0 handshake and its symmetric layer on libgcrypt, in two suites chosen
 * by Suite: ChaCha20-Poly1305 with BLAKE2s, or AES-256-GCM with SHA-256. HandshakeState drives the
 * two messages, feeding the PSK, ephemeral keys, DH outputs and ciphertexts into a SymmetricState.
 * The SymmetricState keeps the chaining key and transcript hash and derives keys through an HMAC
 * and HKDF built over the suite's hash. Its CipherState encrypts handshake payloads, and Split
 * yields the two transport CipherStates. Key setup, DH, randomness and hashing first call Init,
 * which runs libgcrypt's setup once per process.
 */
#include "proto/noise.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace corvale::proto::noise {
namespace {

constexpr std::size_t kBlockLen = 64;  // BLAKE2s and SHA-256 alike

// Library errors are all reported under kCryptoError, with the operation named before libgcrypt's
// own text.
Error GcryError(std::string_view what, gcry_error_t err) {
  return Error(std::string(what) + ": " + gcry_strerror(err), kCryptoError);
}

int HashAlgo(Suite suite) {
  return suite == Suite::ChaChaPoly_BLAKE2s ? GCRY_MD_BLAKE2S_256 : GCRY_MD_SHA256;
}

// HASH(a || b) without building the concatenation.
Result<Key> Hash2(Suite suite, ByteView a, ByteView b) {
  gcry_md_hd_t md = nullptr;
  if (gcry_error_t err = gcry_md_open(&md, HashAlgo(suite), 0)) return GcryError("hash", err);
  gcry_md_write(md, a.data(), a.size());
  gcry_md_write(md, b.data(), b.size());
  Key out;
  // Both hashes give 32-byte digests, which is exactly Key's size. With an empty b this is a plain
  // hash.
  std::memcpy(out.data(), gcry_md_read(md, 0), out.size());
  gcry_md_close(md);
  return out;
}

// HMAC-HASH(key, data) with a 32-byte key, as the framework builds it.
Result<Key> Hmac(Suite suite, const Key& key, ByteView data) {
  // This is HMAC per RFC 2104. A 32-byte key is shorter than the 64-byte block, so it is
  // zero-padded and never hashed first.
  std::array<std::uint8_t, kBlockLen> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  Result<Key> inner = Hash2(suite, ipad, data);
  if (!inner) return inner.error();
  return Hash2(suite, opad, *inner);
}

// HKDF(chaining_key, input_key_material, num_outputs) for 2 or 3 outputs.
Result<std::array<Key, 3>> Hkdf(Suite suite, const Key& ck, ByteView ikm, int outputs) {
  // The outputs are chained from temp = HMAC(ck, ikm): out1 = HMAC(temp, 0x01), out2 = HMAC(temp,
  // out1 || 0x02), out3 = HMAC(temp, out2 || 0x03). Entries beyond `outputs` stay zero.
  Result<Key> temp = Hmac(suite, ck, ikm);
  if (!temp) return temp.error();
  std::array<Key, 3> out{};
  std::uint8_t buf[kHashLen + 1];
  for (int i = 0; i < outputs; ++i) {
    std::size_t n = 0;
    if (i > 0) {
      std::memcpy(buf, out[i - 1].data(), kHashLen);
      n = kHashLen;
    }
    buf[n++] = static_cast<std::uint8_t>(i + 1);
    Result<Key> o = Hmac(suite, *temp, ByteView(buf, n));
    if (!o) return o.error();
    out[i] = *o;
  }
  return out;
}

void Wipe(void* p, std::size_t n) {
  // Writing through volatile keeps the compiler from dropping stores to memory that is about to go
  // out of scope.
  volatile auto* b = static_cast<volatile std::uint8_t*>(p);
  while (n--) *b++ = 0;
}

}  // namespace

// The name seeds the handshake hash, so both sides must use the same suite or the first message
// fails authentication.
std::string_view ProtocolName(Suite suite) {
  return suite == Suite::ChaChaPoly_BLAKE2s ? "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s"
                                            : "Noise_NKpsk0_25519_AESGCM_SHA256";
}

Status Init() {
  static std::once_flag once;
  static bool ok = false;
  // call_once runs the setup a single time. If the version check fails, ok stays false and every
  // later call returns the error without retrying.
  std::call_once(once, [] {
    // Libgcrypt's own version check doubles as its thread-safe initialisation.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return;
    // Our keys live in ordinary memory; the secure-memory pool is not used.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ok = true;
  });
  if (!ok) return Error("libgcrypt is older than the one we were built with", kCryptoError);
  return {};
}

Status Random(std::span<std::uint8_t> out) {
  if (Status st = Init(); !st) return st;
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

Result<Key> Dh(const Key& priv, const Key& pub) {
  if (Status st = Init(); !st) return st.error();
  Key out;
  // X25519 as RFC 7748 defines it, clamping included.
  if (gcry_error_t err =
          gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), priv.data(), pub.data())) {
    return GcryError("x25519", err);
  }
  return out;
}

// The public key is X25519 of the private key with the base point u = 9.
Result<KeyPair> KeyPairFromPrivate(const Key& priv) {
  Key base{};
  base[0] = 9;
  Result<Key> pub = Dh(priv, base);
  if (!pub) return pub.error();
  return KeyPair{priv, *pub};
}

Result<KeyPair> GenerateKeyPair() {
  Key priv;
  if (Status st = Random(priv); !st) return st.error();
  Result<KeyPair> kp = KeyPairFromPrivate(priv);
  // Only this local copy is wiped; the returned pair still holds the private key.
  Wipe(priv.data(), priv.size());
  return kp;
}

Result<Key> Hash(Suite suite, ByteView data) {
  if (Status st = Init(); !st) return st.error();
  return Hash2(suite, data, {});
}

// --- CipherState ---

struct CipherState::Handle {
  // Owns the libgcrypt handle and closes it on destruction. Holding it behind a pointer lets
  // CipherState be moved with the default operations.
  gcry_cipher_hd_t hd = nullptr;
  ~Handle() {
    if (hd != nullptr) gcry_cipher_close(hd);
  }
};

CipherState::CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
CipherState::~CipherState() = default;

Status CipherState::InitializeKey(Suite suite, const Key& k) {
  if (Status st = Init(); !st) return st;
  // The new handle is built aside and only then installed, so a failure keeps the previous key and
  // nonce. Success restarts the nonce at zero.
  auto h = std::make_unique<Handle>();
  const bool chacha = suite == Suite::ChaChaPoly_BLAKE2s;
  gcry_error_t err = gcry_cipher_open(&h->hd, chacha ? GCRY_CIPHER_CHACHA20 : GCRY_CIPHER_AES256,
                                      chacha ? GCRY_CIPHER_MODE_POLY1305 : GCRY_CIPHER_MODE_GCM, 0);
  if (err) return GcryError("cipher", err);
  if ((err = gcry_cipher_setkey(h->hd, k.data(), k.size()))) return GcryError("cipher key", err);
  h_ = std::move(h);
  suite_ = suite;
  has_key_ = true;
  n_ = 0;
  return {};
}

// The 96-bit nonce: 32 zero bits, then n little-endian (ChaChaPoly) or
// big-endian (AESGCM).
Status CipherState::SetIv() {
  // 2^64-1 is reserved; a link never gets near it, but the rule costs nothing.
  if (n_ == ~std::uint64_t{0}) return Error("noise: nonce exhausted", kCryptoError);
  // For example, n = 1 sets iv[11] = 1 under AESGCM and iv[4] = 1 under ChaChaPoly.
  std::uint8_t iv[12] = {};
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<std::uint8_t>(n_ >> (8 * i));
    iv[suite_ == Suite::ChaChaPoly_BLAKE2s ? 4 + i : 11 - i] = b;
  }
  if (gcry_error_t err = gcry_cipher_setiv(h_->hd, iv, sizeof iv))
    return GcryError("cipher nonce", err);
  return {};
}

Status CipherState::EncryptWithAd(ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (!has_key_) {
    // Without a key, the plaintext passes through unchanged, with no tag and no nonce step.
    // memmove tolerates out overlapping the input.
    std::memmove(out, plaintext.data(), plaintext.size());
    return {};
  }
  if (Status st = SetIv(); !st) return st;
  // The associated data is authenticated first, final marks the following encrypt as the last
  // chunk, and the tag is written right after the ciphertext. out must therefore hold the
  // plaintext size plus kTagLen bytes.
  gcry_error_t err = gcry_cipher_authenticate(h_->hd, ad.data(), ad.size());
  if (!err) err = gcry_cipher_final(h_->hd);
  if (!err)
    err = gcry_cipher_encrypt(h_->hd, out, plaintext.size(), plaintext.data(), plaintext.size());
  if (!err) err = gcry_cipher_gettag(h_->hd, out + plaintext.size(), kTagLen);
  if (err) return GcryError("encrypt", err);
  // The nonce advances only after a complete success.
  ++n_;
  return {};
}

Status CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (!has_key_) {
    std::memmove(out, ciphertext.data(), ciphertext.size());
    return {};
  }
  if (ciphertext.size() < kTagLen) return Error("noise: message shorter than its tag", kBadMessage);
  const std::size_t n = ciphertext.size() - kTagLen;
  if (Status st = SetIv(); !st) return st;
  gcry_error_t err = gcry_cipher_authenticate(h_->hd, ad.data(), ad.size());
  if (!err) err = gcry_cipher_final(h_->hd);
  if (!err) err = gcry_cipher_decrypt(h_->hd, out, n, ciphertext.data(), n);
  if (err) return GcryError("decrypt", err);
  // On a bad tag, the plaintext already written is wiped and the nonce stays where it was.
  if (gcry_cipher_checktag(h_->hd, ciphertext.data() + n, kTagLen) != 0) {
    Wipe(out, n);
    return Error("noise: message failed authentication", kDecryptFailed);
  }
  ++n_;
  return {};
}

Result<Bytes> CipherState::EncryptWithAd(ByteView ad, ByteView plaintext) {
  // The tag is only added once a key is set.
  Bytes out(plaintext.size() + (has_key_ ? kTagLen : 0));
  if (Status st = EncryptWithAd(ad, plaintext, out.data()); !st) return st.error();
  return out;
}

Result<Bytes> CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext) {
  if (has_key_ && ciphertext.size() < kTagLen)
    return Error("noise: message shorter than its tag", kBadMessage);
  Bytes out(ciphertext.size() - (has_key_ ? kTagLen : 0));
  if (Status st = DecryptWithAd(ad, ciphertext, out.data()); !st) return st.error();
  return out;
}

// --- SymmetricState ---

Status SymmetricState::InitializeSymmetric(Suite suite, std::string_view protocol_name) {
  if (Status st = Init(); !st) return st;
  suite_ = suite;
  h_ = {};
  // The AESGCM name is exactly 32 characters and is copied as is, zero-padded. The 37-character
  // ChaChaPoly name is hashed instead.
  if (protocol_name.size() <= kHashLen) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    Result<Key> h = Hash2(
        suite,
        ByteView(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size()),
        {});
    if (!h) return h.error();
    h_ = *h;
  }
  // The chaining key starts equal to h, and the cipher is reset to having no key.
  ck_ = h_;
  cs_ = CipherState();
  return {};
}

Status SymmetricState::MixKey(ByteView ikm) {
  // The first output becomes the chaining key and the second becomes the cipher key, which also
  // restarts the nonce at zero.
  Result<std::array<Key, 3>> out = Hkdf(suite_, ck_, ikm, 2);
  if (!out) return out.error();
  ck_ = (*out)[0];
  return cs_.InitializeKey(suite_, (*out)[1]);
}

Status SymmetricState::MixHash(ByteView data) {
  Result<Key> h = Hash2(suite_, h_, data);
  if (!h) return h.error();
  h_ = *h;
  return {};
}

Status SymmetricState::MixKeyAndHash(ByteView ikm) {
  // Three outputs, used for the PSK: the chaining key, a value mixed into h, and the cipher key.
  Result<std::array<Key, 3>> out = Hkdf(suite_, ck_, ikm, 3);
  if (!out) return out.error();
  ck_ = (*out)[0];
  if (Status st = MixHash((*out)[1]); !st) return st;
  return cs_.InitializeKey(suite_, (*out)[2]);
}

Result<Bytes> SymmetricState::EncryptAndHash(ByteView plaintext) {
  // h serves as the associated data, and it then absorbs the ciphertext, so both sides'
  // transcripts stay equal.
  Result<Bytes> ct = cs_.EncryptWithAd(h_, plaintext);
  if (!ct) return ct;
  if (Status st = MixHash(*ct); !st) return st.error();
  return ct;
}

Result<Bytes> SymmetricState::DecryptAndHash(ByteView ciphertext) {
  Result<Bytes> pt = cs_.DecryptWithAd(h_, ciphertext);
  if (!pt) return pt;
  // The ciphertext, not the plaintext, is hashed, matching what the sender hashed.
  if (Status st = MixHash(ciphertext); !st) return st.error();
  return pt;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::Split() {
  // The empty input key material gives the two transport keys. Each resulting CipherState keeps
  // its own copy, so the derived array is wiped below.
  Result<std::array<Key, 3>> out = Hkdf(suite_, ck_, {}, 2);
  if (!out) return out.error();
  std::pair<CipherState, CipherState> cs;
  if (Status st = cs.first.InitializeKey(suite_, (*out)[0]); !st) return st.error();
  if (Status st = cs.second.InitializeKey(suite_, (*out)[1]); !st) return st.error();
  Wipe(out->data(), sizeof(Key) * 3);
  return cs;
}

// --- HandshakeState ---

Result<HandshakeState> HandshakeState::Initialize(Suite suite, bool initiator, ByteView prologue,
                                                  const Key& rs, const Key& psk,
                                                  const std::optional<KeyPair>& s,
                                                  const std::optional<KeyPair>& e) {
  HandshakeState hs;
  hs.suite_ = suite;
  hs.initiator_ = initiator;
  hs.s_ = s;
  hs.e_ = e;
  hs.rs_ = rs;
  hs.psk_ = psk;
  if (Status st = hs.ss_.InitializeSymmetric(suite, ProtocolName(suite)); !st) return st.error();
  // Both sides must pass the same prologue, or their hashes diverge.
  if (Status st = hs.ss_.MixHash(prologue); !st) return st.error();
  // Pre-message "<- s": both sides hash the responder's static key.
  if (Status st = hs.ss_.MixHash(initiator ? rs : s->pub); !st) return st.error();
  return hs;
}

Result<HandshakeState> HandshakeState::Initiator(Suite suite, ByteView prologue, const Key& rs,
                                                 const Key& psk, const std::optional<KeyPair>& e) {
  return Initialize(suite, true, prologue, rs, psk, std::nullopt, e);
}

Result<HandshakeState> HandshakeState::Responder(Suite suite, ByteView prologue, const KeyPair& s,
                                                 const Key& psk, const std::optional<KeyPair>& e) {
  return Initialize(suite, false, prologue, s.pub, psk, s, e);
}

Result<Bytes> HandshakeState::WriteMessage(ByteView payload) {
  // The initiator writes message 0, the responder message 1.
  if (Finished() || initiator_ != (step_ == 0))
    return Error("noise: not our turn to write", kBadMessage);
  // The size check covers the ephemeral key, the payload and the tag, and runs before anything is
  // mixed.
  if (kDhLen + payload.size() + kTagLen > kMaxMessage)
    return Error("noise: payload too long", kTooLong);
  Bytes out;
  if (step_ == 0) {  // -> psk, e, es
    // psk0: the PSK is mixed in before anything else of the first message.
    if (Status st = ss_.MixKeyAndHash(psk_); !st) return st.error();
  }
  // e: with a psk modifier the ephemeral key is also mixed into the key.
  if (!e_) {
    Result<KeyPair> e = GenerateKeyPair();
    if (!e) return e.error();
    e_ = *e;
  }
  out.insert(out.end(), e_->pub.begin(), e_->pub.end());
  if (Status st = ss_.MixHash(e_->pub); !st) return st.error();
  if (Status st = ss_.MixKey(e_->pub); !st) return st.error();
  // es (initiator: DH(e, rs)) or ee (responder: DH(e, re)).
  Result<Key> dh = Dh(e_->priv, step_ == 0 ? rs_ : re_);
  if (!dh) return dh.error();
  if (Status st = ss_.MixKey(*dh); !st) return st.error();
  Result<Bytes> ct = ss_.EncryptAndHash(payload);
  if (!ct) return ct.error();
  out.insert(out.end(), ct->begin(), ct->end());
  ++step_;
  return out;
}

Result<Bytes> HandshakeState::ReadMessage(ByteView message) {
  if (Finished() || initiator_ == (step_ == 0))
    return Error("noise: not our turn to read", kBadMessage);
  // A message must hold at least the ephemeral key and a tag, so an empty payload is the shortest
  // allowed.
  if (message.size() > kMaxMessage) return Error("noise: message too long", kTooLong);
  if (message.size() < kDhLen + kTagLen)
    return Error("noise: handshake message too short", kBadMessage);
  if (step_ == 0) {  // -> psk, e, es
    if (Status st = ss_.MixKeyAndHash(psk_); !st) return st.error();
  }
  // The first kDhLen bytes are the peer's ephemeral public key.
  std::copy_n(message.begin(), kDhLen, re_.begin());
  if (Status st = ss_.MixHash(re_); !st) return st.error();
  if (Status st = ss_.MixKey(re_); !st) return st.error();
  // es (responder: DH(s, re)) or ee (initiator: DH(e, re)).
  Result<Key> dh = Dh(step_ == 0 ? s_->priv : e_->priv, re_);
  if (!dh) return dh.error();
  if (Status st = ss_.MixKey(*dh); !st) return st.error();
  Result<Bytes> pt = ss_.DecryptAndHash(message.subspan(kDhLen));
  // A payload that fails authentication returns here, before step_ advances.
  if (!pt) return pt.error();
  ++step_;
  return pt;
}

}  // namespace corvale::proto::noise
