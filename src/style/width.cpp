/*
 * Measures and cuts terminal text by display columns. RuneWidth uses utf8proc when the build
 * provides it and the generated table otherwise; StringWidth, Width and Truncate all measure
 * through it. StripAnsi and Truncate step over escape sequences with EscapeLength.
 */
#include "style/width.h"

#include <algorithm>

#include "common/text.h"
#include "style/ansi.h"

#if defined(CORVALE_HAVE_UTF8PROC)
#include <utf8proc.h>
#endif

namespace corvale::style {

int RuneWidth(char32_t cp) {
  // Values beyond the Unicode range count one column, and neither width source is asked.
  if (cp > 0x10ffff) return 1;
#if defined(CORVALE_HAVE_UTF8PROC)
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
#else
  return detail::TableRuneWidth(cp);
#endif
}

int StringWidth(std::string_view line) {
  return DisplayWidth(line, RuneWidth);
}

int Width(std::string_view block) {
  int widest = 0;
  for (std::string_view line : SplitLines(block)) widest = std::max(widest, StringWidth(line));
  return widest;
}

int Height(std::string_view block) {
  // An empty block counts as one line, and a trailing line feed adds an empty last line.
  return static_cast<int>(std::count(block.begin(), block.end(), '\n')) + 1;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      i += EscapeLength(s, i);
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string Truncate(std::string_view line, int width) {
  std::string out;
  int w = 0;
  bool colourOn = false;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == kEsc) {
      const std::size_t n = EscapeLength(line, i);
      const std::string_view seq = line.substr(i, n);
      // Records only whether the latest SGR was a reset, so the single reset at the end is enough
      // to close any colours still on.
      if (detail::IsSgr(seq)) colourOn = !detail::IsSgrReset(seq);
      out += seq;
      i += n;
      continue;
    }
    const DecodedRune d = DecodeRune(line, i);
    const int rw = RuneWidth(d.rune);
    // Stops at the first code point that would overflow, so a wide character at the edge is
    // dropped whole, along with anything after it.
    if (w + rw > width) break;
    w += rw;
    out.append(line.substr(i, d.size));
    i += d.size;
  }
  if (colourOn) out += detail::kReset;
  return out;
}

}  // namespace corvale::style
