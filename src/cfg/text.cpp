#include "cfg/text.h"

#include <cstdint>

namespace corvale::cfg {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at s, or returns -1.
int64_t Decode(std::string_view s, size_t len) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (len == 1) return c < 0x80 ? c : -1;
  char32_t r = c & (0xff >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(s[k]);
    if ((b & 0xc0) != 0x80) return -1;
    r = r << 6 | (b & 0x3f);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  return r;
}

size_t LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t len = LeadLength(static_cast<unsigned char>(text[0]));
    if (len == 0 || len > text.size()) break;
    int64_t r = Decode(text, len);
    if (r < 0 || !IsSpace(static_cast<char32_t>(r))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Find the start of the last sequence: at most 3 continuation bytes back.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    size_t len = text.size() - start;
    if (LeadLength(static_cast<unsigned char>(text[start])) != len) break;
    int64_t r = Decode(text.substr(start), len);
    if (r < 0 || !IsSpace(static_cast<char32_t>(r))) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace corvale::cfg
