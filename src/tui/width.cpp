#include "tui/width.h"

#ifdef CORVALE_TUI_HAVE_UTF8PROC
#include <utf8proc.h>
#elif defined(CORVALE_TUI_HAVE_STYLE)
#include "style/width.h"
#endif

namespace corvale::tui {
namespace {

// Length of the escape sequence at s[0] == ESC (the whole rest if unfinished).
size_t EscapeLen(std::string_view s) {
  if (s.size() < 2) return s.size();
  if (s[1] == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char c = s[i];
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return s.size();
  }
  if (s[1] == ']') {  // OSC, ended by BEL or ESC '\'
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

// Decodes one code point; sets len. Invalid bytes decode as U+FFFD, length 1.
char32_t DecodeRune(std::string_view s, size_t& len) {
  unsigned char c = s[0];
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) {
    unsigned char b = s[i];
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  len = n;
  return r;
}

template <class F>
void Walk(std::string_view line, F&& f) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      size_t n = EscapeLen(line.substr(i));
      f(line.substr(i, n), char32_t(0), true);
      i += n;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(line.substr(i), n);
    f(line.substr(i, n), r, false);
    i += n;
  }
}

}  // namespace

int DefaultRuneWidth(char32_t c) {
  if (c < 0x20 || c == 0x7f) return 0;
#ifdef CORVALE_TUI_HAVE_UTF8PROC
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : w;
#elif defined(CORVALE_TUI_HAVE_STYLE)
  return style::RuneWidth(c);  // the generated table: one width rule with the styling kit
#else
  return 1;
#endif
}

int LineWidth(std::string_view line, const RuneWidthFn& w) {
  int total = 0;
  Walk(line, [&](std::string_view, char32_t r, bool esc) {
    if (!esc) total += w ? w(r) : DefaultRuneWidth(r);
  });
  return total;
}

std::string CutLine(std::string_view line, int width, const RuneWidthFn& w) {
  std::string out;
  out.reserve(line.size());
  int used = 0;
  bool full = false;
  Walk(line, [&](std::string_view piece, char32_t r, bool esc) {
    if (esc) {
      out += piece;  // styles set or reset past the edge still count
      return;
    }
    if (full) return;
    int cw = w ? w(r) : DefaultRuneWidth(r);
    if (used + cw > width) {
      full = true;
      return;
    }
    used += cw;
    out += piece;
  });
  return out;
}

}  // namespace corvale::tui
