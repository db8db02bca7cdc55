#include "style/width.h"

#include <algorithm>

#include "style/ansi.h"

#if defined(CORVALE_HAVE_UTF8PROC)
#include <utf8proc.h>
#endif

namespace corvale::style {

using detail::DecodeRune;
using detail::EscapeLength;
using detail::kEsc;

int RuneWidth(char32_t cp) {
  if (cp > 0x10ffff) return 1;
#if defined(CORVALE_HAVE_UTF8PROC)
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
#else
  return detail::TableRuneWidth(cp);
#endif
}

int StringWidth(std::string_view line) {
  int w = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == kEsc) {
      i += EscapeLength(line, i);
      continue;
    }
    std::size_t len;
    const char32_t cp = DecodeRune(line, i, len);
    w += RuneWidth(cp);
    i += len;
  }
  return w;
}

int Width(std::string_view block) {
  int widest = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = block.find('\n', start);
    widest = std::max(widest, StringWidth(block.substr(start, nl - start)));
    if (nl == std::string_view::npos) return widest;
    start = nl + 1;
  }
}

int Height(std::string_view block) {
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
      if (detail::IsSgr(seq)) colourOn = !detail::IsSgrReset(seq);
      out += seq;
      i += n;
      continue;
    }
    std::size_t len;
    const int rw = RuneWidth(DecodeRune(line, i, len));
    if (w + rw > width) break;
    w += rw;
    out.append(line.substr(i, len));
    i += len;
  }
  if (colourOn) out += detail::kReset;
  return out;
}

}  // namespace corvale::style
