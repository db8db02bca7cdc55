// Base64url without padding (RFC 4648 section 5): how a 32-byte key is
// written in a join string and in the relay's file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvale {

namespace detail {
inline std::string EncodeBase64With(std::span<const std::uint8_t> bytes, const char* alphabet,
                                    bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  while (pad && out.size() % 4 != 0) out += '=';
  return out;
}
}  // namespace detail

inline std::string EncodeBase64Url(std::span<const std::uint8_t> bytes) {
  return detail::EncodeBase64With(
      bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Standard base64 with padding (RFC 4648 section 4), as terminals expect it.
inline std::string EncodeBase64(std::string_view text) {
  return detail::EncodeBase64With(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// The bytes, or nullopt for a character outside the alphabet, padding, a
// length no encoding has, or unused low bits that are not zero (so each byte
// string has exactly one accepted text).
inline std::optional<std::vector<std::uint8_t>> DecodeBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A 32-byte key as its 43 characters.
inline constexpr std::size_t kKeyTextLen = 43;

inline std::optional<std::array<std::uint8_t, 32>> DecodeKey32(std::string_view text) {
  if (text.size() != kKeyTextLen) return std::nullopt;
  auto bytes = DecodeBase64Url(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace corvale
