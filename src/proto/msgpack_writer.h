// Internal: writes MessagePack in exactly the forms the protocol fixes
// (fixmap records, full-width unsigned integers, shortest str headers, bin for
// byte lists, nil for absent optionals). Nothing else ever leaves this writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "proto/proto.h"
#include "proto/records.h"

namespace corvale::proto::detail {

// Measures an encoding without writing it, so a frame is sized (and refused
// when too large) before a single byte is appended.
struct CountSink {
  std::size_t n = 0;
  void put(std::uint8_t) { ++n; }
  void put(const std::uint8_t*, std::size_t len) { n += len; }
};

// Appends to a byte vector the caller has already reserved.
struct AppendSink {
  Bytes& out;
  void put(std::uint8_t b) { out.push_back(b); }
  void put(const std::uint8_t* p, std::size_t len) { out.insert(out.end(), p, p + len); }
};

template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : s_(sink) {}

  // False once a text or byte list was too long for any MessagePack header.
  bool ok() const { return ok_; }

  void fixmap(std::size_t n) { s_.put(static_cast<std::uint8_t>(0x80 | n)); }
  void nil() { s_.put(0xc0); }

  void value(std::uint16_t v) { fixed(0xcd, v, 2); }
  void value(std::uint32_t v) { fixed(0xce, v, 4); }
  void value(std::uint64_t v) { fixed(0xcf, v, 8); }
  void value(std::string_view v) { str(v); }
  void value(const std::string& v) { str(v); }
  void value(const std::optional<std::string>& v) { v ? str(*v) : nil(); }
  void value(const std::optional<Bytes>& v) { v ? bin(*v) : nil(); }

  void str(std::string_view v) {
    const std::size_t n = v.size();
    if (n < 32) {
      s_.put(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
      header(0xd9, n, 1);
    } else if (n <= 0xffff) {
      header(0xda, n, 2);
    } else if (n <= 0xffffffffu) {
      header(0xdb, n, 4);
    } else {
      ok_ = false;
      return;
    }
    s_.put(reinterpret_cast<const std::uint8_t*>(v.data()), n);
  }

  void bin(std::span<const std::uint8_t> v) {
    const std::size_t n = v.size();
    if (n <= 0xff) {
      header(0xc4, n, 1);
    } else if (n <= 0xffff) {
      header(0xc5, n, 2);
    } else if (n <= 0xffffffffu) {
      header(0xc6, n, 4);
    } else {
      ok_ = false;
      return;
    }
    s_.put(v.data(), n);
  }

  template <class Rec>
  void record(const Rec& rec) {
    auto f = fields(rec);
    auto x = extFields(rec);
    const std::size_t present =
        std::apply([](const auto&... e) { return (std::size_t{0} + ... + (e.ref ? 1u : 0u)); }, x);
    fixmap(std::tuple_size_v<decltype(f)> + present);
    std::apply([&](const auto&... fld) { ((str(fld.key), value(fld.ref)), ...); }, f);
    std::apply([&](const auto&... e) { ((e.ref ? (str(e.key), value(*e.ref)) : void()), ...); }, x);
  }

 private:
  void fixed(std::uint8_t code, std::uint64_t v, int width) { header(code, v, width); }
  void header(std::uint8_t code, std::uint64_t v, int width) {
    std::uint8_t b[9];
    b[0] = code;
    for (int i = 0; i < width; ++i)
      b[1 + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    s_.put(b, static_cast<std::size_t>(1 + width));
  }

  Sink& s_;
  bool ok_ = true;
};

}  // namespace corvale::proto::detail
