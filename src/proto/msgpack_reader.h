// Internal: a MessagePack reader over one body, with the protocol's
// acceptance rules (any map form or an array of exact length for records,
// compact and signed integers, str/bin interchange, nil as zero or empty).
// It never allocates; failures are recorded and turned into an Error once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "proto/records.h"

namespace corvale::proto::detail {

using View = std::span<const std::uint8_t>;

inline std::string_view AsText(View v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

class Reader {
 public:
  explicit Reader(View in) : p_(in.data()), end_(in.data() + in.size()) {}

  // The Error describing the first failure.
  Error error() const;

  const std::uint8_t* pos() const { return p_; }
  bool peekNil() const { return p_ != end_ && *p_ == 0xc0; }
  void skipByte() { ++p_; }

  // Any integer form or nil, as 64 bits two's complement (callers truncate
  // to their width, which is the reduction modulo 2^width).
  bool unsignedValue(std::uint64_t& v);
  // str, bin or nil (nil sets isNil and gives an empty view).
  bool bytesValue(View& v, bool& isNil, const char* what);
  // A map key: any str or bin form, nil as the empty key.
  bool key(View& v);
  // Skips one well-formed value of any kind.
  bool skip();
  // One well-formed value's bytes, empty for nil.
  bool rawValue(View& v);

  enum class Shape { Map, Array };
  // A record header: a map (count = entries) or an array of exactly nfields
  // elements or none (count = elements).
  bool recordHeader(std::size_t nfields, Shape& shape, std::uint32_t& count);

 private:
  enum class Fail { Eof, UnexpectedEof, BadCode, InvalidCode, ArrayLength };

  bool code(std::uint8_t& c);
  bool take(std::size_t n, const std::uint8_t*& out);
  bool bigEndian(int width, std::uint64_t& v);
  bool fail(Fail f) {
    fail_ = f;
    return false;
  }
  bool badCode(std::uint8_t c, const char* what) {
    badCode_ = c;
    what_ = what;
    return fail(Fail::BadCode);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  Fail fail_ = Fail::Eof;
  std::uint8_t badCode_ = 0;
  const char* what_ = "";
  std::uint32_t arrayLen_ = 0;
  std::size_t fields_ = 0;
};

// ---- typed field reads ----

inline bool ReadField(Reader& r, std::uint64_t& v) {
  return r.unsignedValue(v);
}
inline bool ReadField(Reader& r, std::uint32_t& v) {
  std::uint64_t x;
  if (!r.unsignedValue(x)) return false;
  v = static_cast<std::uint32_t>(x);
  return true;
}
inline bool ReadField(Reader& r, std::uint16_t& v) {
  std::uint64_t x;
  if (!r.unsignedValue(x)) return false;
  v = static_cast<std::uint16_t>(x);
  return true;
}
inline bool ReadField(Reader& r, std::optional<std::uint32_t>& v) {
  return ReadField(r, v.emplace());
}
inline bool ReadField(Reader& r, std::string& v) {
  View b;
  bool nil;
  if (!r.bytesValue(b, nil, "text")) return false;
  v.assign(AsText(b));
  return true;
}
inline bool ReadField(Reader& r, std::optional<std::string>& v) {
  View b;
  bool nil;
  if (!r.bytesValue(b, nil, "text")) return false;
  if (nil) {
    v.reset();
  } else {
    v.emplace(AsText(b));
  }
  return true;
}
inline bool ReadField(Reader& r, std::optional<Bytes>& v) {
  View b;
  bool nil;
  if (!r.bytesValue(b, nil, "bytes")) return false;
  if (nil) {
    v.reset();
  } else {
    v.emplace(b.begin(), b.end());
  }
  return true;
}

inline bool KeyIs(View key, std::string_view name) {
  return key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0;
}

// Reads one record into rec (which starts zeroed by the caller).
template <class Rec>
bool ReadRecord(Reader& r, Rec& rec) {
  auto f = fields(rec);
  auto x = extFields(rec);
  constexpr std::size_t n = std::tuple_size_v<decltype(f)>;
  Reader::Shape shape;
  std::uint32_t count;
  if (!r.recordHeader(n, shape, count)) return false;
  if (shape == Reader::Shape::Array) {
    if (count == 0) return true;
    return std::apply([&](auto&... fld) { return (ReadField(r, fld.ref) && ...); }, f);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    View k;
    if (!r.key(k)) return false;
    bool matched = false;
    bool ok = true;
    const auto match = [&](auto&... fld) {
      ((!matched && KeyIs(k, fld.key) ? (matched = true, ok = ReadField(r, fld.ref)) : false), ...);
    };
    std::apply(match, f);
    std::apply(match, x);
    if (!matched) ok = r.skip();
    if (!ok) return false;
  }
  return true;
}

// The outer {"t", "c"} record; "c" stays raw until the name is known.
struct Envelope {
  View t;
  View c;
};
bool ReadEnvelope(Reader& r, Envelope& e);

}  // namespace corvale::proto::detail
