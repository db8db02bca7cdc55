#include "style/ansi.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace corvale::style::detail {

std::size_t EscapeLength(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i + 1 >= n) return n - i;
  const char kind = s[i + 1];
  if (kind == '[') {
    for (std::size_t j = i + 2; j < n; ++j) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b >= 0x40 && b <= 0x7e) return j + 1 - i;
    }
    return n - i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (std::size_t j = i + 2; j < n; ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == kEsc && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  return 2;
}

bool IsSgr(std::string_view seq) {
  return seq.size() >= 3 && seq[0] == kEsc && seq[1] == '[' && seq.back() == 'm';
}

bool IsSgrReset(std::string_view seq) {
  return seq == "\x1b[m" || seq == "\x1b[0m";
}

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    extra = 1, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xfffd;
  }
  if (s.size() - i <= static_cast<std::size_t>(extra)) return 0xfffd;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0xfffd;
  len = static_cast<std::size_t>(extra) + 1;
  return cp;
}

namespace {

struct WidthRange {
  std::uint32_t first, last;
  int width;
};

constexpr WidthRange kRanges[] = {
#include "style/width_table.inc"
};

}  // namespace

int TableRuneWidth(char32_t cp) {
  const auto it = std::upper_bound(std::begin(kRanges), std::end(kRanges), cp,
                                   [](char32_t c, const WidthRange& r) { return c < r.first; });
  if (it == std::begin(kRanges)) return 1;
  const WidthRange& r = *std::prev(it);
  return cp <= r.last ? r.width : 1;
}

}  // namespace corvale::style::detail
