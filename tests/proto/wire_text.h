// Test helpers: MessagePack bodies written as text, and in-memory streams.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.h"

namespace corvale::proto::testing {

// Hex bytes separated by blanks ("82 a1 74", "ce00000003"), and 'text' for a
// fixstr holding that text.
inline Bytes W(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
    } else if (s[i] == '\'') {
      const std::size_t end = s.find('\'', i + 1);
      const std::string_view text = s.substr(i + 1, end - i - 1);
      out.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));
      out.insert(out.end(), text.begin(), text.end());
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lower-case hex digits, a separator between bytes.
inline std::string Hex(std::span<const std::uint8_t> b, std::string_view sep = " ") {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += sep;
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

inline Bytes Frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Hands out its bytes at most `chunk` at a time, then reports the end (or
// `failWith`, when set).
class MemReader : public ByteReader {
 public:
  explicit MemReader(Bytes data, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    if (n == 0 && failWith) return *failWith;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }
  std::optional<Error> failWith;

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Records every write call; can be told to fail the n-th call.
class MemWriter : public ByteWriter {
 public:
  Status Write(std::span<const std::uint8_t> data) override {
    if (calls.size() == failAt) return Error("write failed");
    calls.emplace_back(data.begin(), data.end());
    return {};
  }
  Bytes all() const {
    Bytes out;
    for (const Bytes& c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  std::vector<Bytes> calls;
  std::size_t failAt = SIZE_MAX;
};

inline Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Plain hex ("a1b2"), as test vectors are written; a trailing odd digit or
// line end is left out.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace corvale::proto::testing
