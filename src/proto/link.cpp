/*
 * Both ends derive the PSK and the key id by hashing with fixed labels. The Initiator sends the
 * version, the key id and its first handshake message. The Responder checks these and answers with
 * its own message, or with a refusal made of a zero length and a reason byte. Both ends then split
 * the handshake into a Transport. The Transport cuts plaintext into messages of at most
 * kMaxPlaintext bytes, each behind a 2-byte big-endian length of ciphertext plus tag. Every Feed
 * and Open accepts input cut anywhere, keeping partial bytes in pending_.
 */
#include "proto/link.h"

#include <algorithm>
#include <string>

namespace corvale::proto::link {
namespace {

using noise::Suite;

ByteView Text(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// HASH(label || 0x00 || data) with the version's suite hash.
Key Labelled(std::string_view label, ByteView data) {
  Bytes buf(Text(label).begin(), Text(label).end());
  buf.push_back(0);
  buf.insert(buf.end(), data.begin(), data.end());
  Result<Key> h = noise::Hash(kSuite, buf);
  // In DerivePsk's case this buffer held the secret, so it is zeroed before it is freed.
  std::fill(buf.begin(), buf.end(), 0);
  // Hashing fails only when libgcrypt cannot load; then no handshake can
  // start either, and that is where the error is reported.
  return h ? *h : Key{};
}

// The prologue binds the unencrypted first bytes (version, key id) into the
// handshake, so changing them in flight fails it.
Bytes Prologue(std::uint8_t version, ByteView key_id) {
  Bytes p(Text("corvale link v1").begin(), Text("corvale link v1").end());
  p.push_back(version);
  p.insert(p.end(), key_id.begin(), key_id.end());
  return p;
}

void PutU16(Bytes& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

std::size_t GetU16(const std::uint8_t* p) {
  return (std::size_t{p[0]} << 8) | p[1];
}

// Gathers bytes into `pending` until it holds `want` bytes; returns how many
// of `in` it took.
std::size_t Gather(Bytes& pending, ByteView in, std::size_t want) {
  // take is want minus what pending already holds, clamped at zero and at the input size: with
  // want 5, 3 bytes pending and 10 in, it takes 2.
  const std::size_t take = std::min(in.size(), want - std::min(want, pending.size()));
  pending.insert(pending.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
  return take;
}

}  // namespace

Key DerivePsk(std::string_view secret) {
  return Labelled("corvale link psk v1", Text(secret));
}

// The id is the first kKeyIdLen bytes of a labelled hash of the relay's public key.
std::array<std::uint8_t, kKeyIdLen> KeyId(const Key& relay_public) {
  const Key h = Labelled("corvale relay key id v1", relay_public);
  std::array<std::uint8_t, kKeyIdLen> id;
  std::copy_n(h.begin(), kKeyIdLen, id.begin());
  return id;
}

// --- Transport ---

Status Transport::Seal(ByteView plaintext, Bytes& out) {
  const std::size_t at = out.size();
  const std::size_t need = at + SealedSize(plaintext.size());
  // Grow geometrically: a caller sealing into one buffer in a loop must not
  // pay a reallocation per call.
  if (out.capacity() < need) out.reserve(std::max(out.capacity() * 2, need));
  // Space for the worst case is added first, then trimmed to what the span overload used, or back
  // to the old size on failure, so out never keeps a partial seal.
  out.resize(need);
  Result<std::size_t> used = Seal(plaintext, std::span(out).subspan(at));
  out.resize(used ? at + *used : at);
  if (!used) return used.error();
  return {};
}

std::size_t Transport::SealedSize(std::size_t plaintext) {
  // One header and one tag for every started kMaxPlaintext bytes: zero bytes need no message, and
  // kMaxPlaintext + 1 bytes need two.
  const std::size_t messages = (plaintext + kMaxPlaintext - 1) / kMaxPlaintext;
  return plaintext + messages * (2 + noise::kTagLen);
}

Result<std::size_t> Transport::Seal(ByteView plaintext, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  while (!plaintext.empty()) {
    const std::size_t n = std::min(plaintext.size(), kMaxPlaintext);
    if (out.size() < at + 2 + n + noise::kTagLen) return Error("link: no room to seal", kMalformed);
    out[at] = static_cast<std::uint8_t>((n + noise::kTagLen) >> 8);
    out[at + 1] = static_cast<std::uint8_t>(n + noise::kTagLen);
    if (Status st = send_.EncryptWithAd({}, plaintext.first(n), out.data() + at + 2); !st)
      return st.error();
    at += 2 + n + noise::kTagLen;
    plaintext = plaintext.subspan(n);
  }
  return at;
}

Status Transport::OpenOne(ByteView message, std::uint8_t* out) {
  if (Status st = recv_.DecryptWithAd({}, message, out); !st) {
    // Stored in failed_, so every later OpenWith returns this error at once without reading more
    // input.
    failed_ = Error("link: transport message rejected: " + st.error().text(), kTampered);
    return *failed_;
  }
  return {};
}

template <class Place>
Status Transport::OpenWith(ByteView wire, Place place) {
  if (failed_) return *failed_;
  auto one = [&](ByteView message) -> Status {
    // A length below the tag size cannot be a message, and it fails the transport for good.
    if (message.size() < noise::kTagLen) {
      failed_ = Error("link: transport message shorter than its tag", kMalformed);
      return *failed_;
    }
    // place reserves room for the plaintext and returns where to write it; the two Open overloads
    // differ only in this.
    return OpenOne(message, place(message.size() - noise::kTagLen));
  };
  // Finish a message left partial by an earlier call.
  if (!pending_.empty()) {
    // The length is gathered first, since it too may be split across calls, then the rest of the
    // message it announces.
    if (pending_.size() < 2) wire = wire.subspan(Gather(pending_, wire, 2));
    if (pending_.size() < 2) return {};
    wire = wire.subspan(Gather(pending_, wire, 2 + GetU16(pending_.data())));
    if (pending_.size() < 2 + GetU16(pending_.data())) return {};
    const Status st = one(ByteView(pending_).subspan(2));
    pending_.clear();
    if (!st) return st;
  }
  // Whole messages straight from the input, without copying them.
  while (wire.size() >= 2 && wire.size() >= 2 + GetU16(wire.data())) {
    const std::size_t len = GetU16(wire.data());
    if (Status st = one(wire.subspan(2, len)); !st) return st;
    wire = wire.subspan(2 + len);
  }
  // pending_ is empty at this point, either from the start or cleared above, so the whole
  // unfinished tail is kept for the next call.
  pending_.assign(wire.begin(), wire.end());
  return {};
}

Status Transport::Open(ByteView wire, Bytes& out) {
  std::size_t last = out.size();  // where the latest message's plaintext starts
  Status st = OpenWith(wire, [&](std::size_t n) {
    // Updated for each message, so after a rejection out is cut back only to where that message
    // began, and earlier messages of this call stay.
    last = out.size();
    if (out.capacity() < last + n) out.reserve(std::max(out.capacity() * 2, last + n));
    out.resize(last + n);
    return out.data() + last;
  });
  // A rejected message leaves nothing of itself behind.
  if (!st && st.error().Is(kTampered)) out.resize(last);
  return st;
}

Result<std::size_t> Transport::Open(ByteView wire, std::span<std::uint8_t> out) {
  // Messages are written straight into the span, which cannot grow, so room for the bound of the
  // whole input is required up front.
  if (out.size() < OpenBound(wire.size())) return Error("link: no room to open", kMalformed);
  std::size_t at = 0;
  Status st = OpenWith(wire, [&](std::size_t n) {
    at += n;
    return out.data() + at - n;
  });
  if (!st) return st.error();
  return at;
}

// --- Initiator ---

Result<Initiator> Initiator::Start(const Key& relay_public, std::string_view secret,
                                   ByteView payload, const std::optional<KeyPair>& ephemeral) {
  const auto id = KeyId(relay_public);
  const Key psk = DerivePsk(secret);
  Result<noise::HandshakeState> hs = noise::HandshakeState::Initiator(
      kSuite, Prologue(kVersion, id), relay_public, psk, ephemeral);
  if (!hs) return Error::Wrap("link handshake", hs.error());
  // The first handshake message is written now, with payload, so hello_ is complete before any
  // answer arrives.
  Result<Bytes> msg = hs->WriteMessage(payload);
  if (!msg) return Error::Wrap("link handshake", msg.error());
  Initiator in;
  in.hs_ = std::move(*hs);
  // Layout is version byte, key id, 2-byte length, then the message; Responder::Feed parses the
  // same fields.
  in.hello_.push_back(kVersion);
  in.hello_.insert(in.hello_.end(), id.begin(), id.end());
  PutU16(in.hello_, msg->size());
  in.hello_.insert(in.hello_.end(), msg->begin(), msg->end());
  return in;
}

Result<std::size_t> Initiator::Feed(ByteView in) {
  if (Done()) return std::size_t{0};
  std::size_t used = Gather(pending_, in, 2);
  if (pending_.size() < 2) return used;
  const std::size_t len = GetU16(pending_.data());
  if (len == 0) {  // a refusal: one reason byte follows
    used += Gather(pending_, in.subspan(used), 3);
    if (pending_.size() < 3) return used;
    switch (static_cast<Refusal>(pending_[2])) {
      case Refusal::KeyMismatch:
        return Error("relay key mismatch: the relay has another key than the join string names",
                     kKeyMismatch);
      case Refusal::WrongSecret:
        return Error("wrong secret: the relay did not accept it", kWrongSecret);
      case Refusal::BadVersion:
        return Error("the relay does not speak this link version", kBadVersion);
      default:
        return Error("the relay refused the handshake", kMalformed);
    }
  }
  // Gather counts from the start of pending_, so want is the whole 2 + len, and bytes already held
  // are not taken twice.
  used += Gather(pending_, in.subspan(used), 2 + len);
  if (pending_.size() < 2 + len) return used;
  Result<Bytes> payload = hs_.ReadMessage(ByteView(pending_).subspan(2));
  if (!payload) {
    // Only the holder of the pinned key's private half can write this
    // message: whoever answered is not the relay the join string names.
    return Error(
        "relay key mismatch: the relay could not prove its key (" + payload.error().text() + ")",
        kKeyMismatch);
  }
  Result<std::pair<noise::CipherState, noise::CipherState>> cs = hs_.Split();
  if (!cs) return cs.error();
  // The Responder passes the split pair in the opposite order to this one.
  transport_.emplace(std::move(cs->first), std::move(cs->second));
  pending_.clear();
  return used;
}

// --- Responder ---

Responder::Responder(KeyPair static_key, std::string_view secret,
                     const std::optional<KeyPair>& ephemeral)
    : s_(static_key), psk_(DerivePsk(secret)), e_(ephemeral) {}

Result<std::size_t> Responder::Refuse(Refusal why, Error err) {
  // Every later Feed now fails, and reply_ holds only the refusal: a zero length, then the reason
  // byte that Initiator::Feed reads.
  failed_ = true;
  reply_.clear();
  PutU16(reply_, 0);
  reply_.push_back(static_cast<std::uint8_t>(why));
  return err;
}

Result<std::size_t> Responder::Feed(ByteView in) {
  if (failed_) return Error("link: handshake already failed", kMalformed);
  if (Done()) return std::size_t{0};
  // Version byte, key id and the 2-byte length of the handshake message.
  constexpr std::size_t kHead = 1 + kKeyIdLen + 2;
  std::size_t used = Gather(pending_, in, 1);
  if (pending_.empty()) return used;
  if (pending_[0] != kVersion) {
    return Refuse(Refusal::BadVersion, Error("link: unsupported version byte", kBadVersion));
  }
  used += Gather(pending_, in.subspan(used), kHead);
  if (pending_.size() < kHead) return used;
  std::array<std::uint8_t, kKeyIdLen> id;
  std::copy_n(pending_.begin() + 1, kKeyIdLen, id.begin());
  // Checking the id against our own public key first tells a wrong pinned key apart from a wrong
  // secret, before any handshake work.
  if (id != KeyId(s_.pub)) {
    return Refuse(Refusal::KeyMismatch,
                  Error("link: the agent pinned another relay key", kKeyMismatch));
  }
  const std::size_t len = GetU16(pending_.data() + 1 + kKeyIdLen);
  used += Gather(pending_, in.subspan(used), kHead + len);
  if (pending_.size() < kHead + len) return used;

  // The handshake state is created only once the whole message is held, so partial input keeps
  // nothing but pending_.
  Result<noise::HandshakeState> hs =
      noise::HandshakeState::Responder(kSuite, Prologue(kVersion, id), s_, psk_, e_);
  if (!hs) return hs.error();
  Result<Bytes> payload = hs->ReadMessage(ByteView(pending_).subspan(kHead));
  if (!payload) {
    if (payload.error().Is(noise::kDecryptFailed)) {
      // The key id matched, so what differs is the secret (or the bytes were
      // altered in flight, which looks the same from here).
      return Refuse(Refusal::WrongSecret,
                    Error("link: wrong secret: " + payload.error().text(), kWrongSecret));
    }
    return Refuse(Refusal::Malformed,
                  Error::Wrap("link: bad handshake", Error(payload.error().text(), kMalformed)));
  }
  // The reply carries an empty payload; what the initiator sent is kept in payload_.
  Result<Bytes> reply = hs->WriteMessage({});
  if (!reply) return reply.error();
  Result<std::pair<noise::CipherState, noise::CipherState>> cs = hs->Split();
  if (!cs) return cs.error();
  payload_ = std::move(*payload);
  PutU16(reply_, reply->size());
  reply_.insert(reply_.end(), reply->begin(), reply->end());
  transport_.emplace(std::move(cs->second), std::move(cs->first));
  pending_.clear();
  return used;
}

}  // namespace corvale::proto::link
