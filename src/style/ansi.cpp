/*
 * Recognises SGR escape sequences and looks up a code point's column width in a generated table of
 * ranges sorted by first code point, found by binary search.
 */
#include "style/ansi.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace corvale::style::detail {

bool IsSgr(std::string_view seq) {
  return seq.size() >= 3 && seq[0] == '\x1b' && seq[1] == '[' && seq.back() == 'm';
}

bool IsSgrReset(std::string_view seq) {
  return seq == "\x1b[m" || seq == "\x1b[0m";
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
  // upper_bound finds the first range starting after cp, so only the range before it can hold cp;
  // below every range or past its last gives 1.
  if (it == std::begin(kRanges)) return 1;
  const WidthRange& r = *std::prev(it);
  return cp <= r.last ? r.width : 1;
}

}  // namespace corvale::style::detail
