// Text as the terminal and the logs see it: strict UTF-8, escape sequences,
// display width, lines, quoting and sanitising. Every module measures and
// cleans text here, so one line never has two widths.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvale {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of UTF-8 decoding. An invalid byte decodes as U+FFFD of size 1, so
// that a walk over broken text advances one byte at a time.
struct DecodedRune {
  char32_t rune = kReplacementChar;
  std::size_t size = 1;
  bool valid = false;
  // Invalid only because the text ends inside a well-formed sequence: more
  // bytes may still complete it.
  bool truncated = false;
};

// Decodes the code point at s[i] (i < s.size()). Strict: overlong forms,
// surrogates and values above U+10FFFF are invalid.
inline DecodedRune DecodeRune(std::string_view s, std::size_t i = 0) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1, true, false};
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (n == 0) return {};
  // The second byte's range is what rules out overlong forms, surrogates and
  // values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  char32_t r = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {kReplacementChar, 1, false, true};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {};
    lo = 0x80, hi = 0xBF;
    r = r << 6 | (b & 0x3F);
  }
  return {r, n, true, false};
}

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or a value
// past U+10FFFF).
inline void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Where the last character of s starts: the start of a valid sequence that
// ends the text, else the last byte (a stray byte goes on its own).
inline std::size_t LastRuneStart(std::string_view s) {
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const DecodedRune d = DecodeRune(s, s.size() - back);
    if (d.valid) return d.size == back ? s.size() - back : s.size() - 1;
  }
  return s.empty() ? 0 : s.size() - 1;
}

// The largest cut at or before `at` that splits no valid sequence.
inline std::size_t RuneBoundary(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
    const DecodedRune d = DecodeRune(s, at - back);
    if (d.valid) return d.size > back ? at - back : at;
  }
  return at;
}

inline constexpr char kEsc = '\x1b';

// Length of the escape sequence at s[i] (an ESC): CSI up to its final byte;
// OSC, DCS, SOS, PM and APC strings up to BEL or ST; otherwise ESC and one
// byte. An unfinished sequence runs to the end of s.
inline std::size_t EscapeLength(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i + 1 >= n) return n - i;
  const char kind = s[i + 1];
  if (kind == '[') {
    for (std::size_t j = i + 2; j < n; ++j) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b >= 0x40 && b <= 0x7E) return j + 1 - i;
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

// One piece of terminal text: an escape sequence, or one code point (an
// invalid byte is a piece of its own with rune U+FFFD).
struct TextPiece {
  std::string_view bytes;
  char32_t rune;  // 0 for an escape sequence
  bool escape;
};

// Calls f(TextPiece) for each piece of `text`, in order.
template <class F>
void ForEachPiece(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      const std::size_t n = EscapeLength(text, i);
      f(TextPiece{text.substr(i, n), 0, true});
      i += n;
      continue;
    }
    const DecodedRune d = DecodeRune(text, i);
    f(TextPiece{text.substr(i, d.size), d.rune, false});
    i += d.size;
  }
}

// Columns `line` takes when each code point takes rune_width(code point) and
// escape sequences take none.
template <class W>
int DisplayWidth(std::string_view line, W&& rune_width) {
  int total = 0;
  ForEachPiece(line, [&](const TextPiece& p) {
    if (!p.escape) total += rune_width(p.rune);
  });
  return total;
}

// The lines of a block, split at line feeds: one more than there are feeds.
// A carriage return before a feed stays part of its line.
inline std::vector<std::string_view> SplitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = block.find('\n', start);
    lines.push_back(block.substr(start, nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Controls, other spaces, format characters, private use and
// noncharacters are not. (Unassigned code points count as printable; no
// Unicode tables are carried for that.)
inline bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e)
    return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if ((r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef)) return false;  // noncharacters
  if ((r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000) return false;            // private use
  if (r == 0x110bd || (r >= 0x1d173 && r <= 0x1d17a) || (r >= 0xe0000 && r <= 0xe007f))
    return false;
  return true;
}

// `s` in double quotes with Go's %q escapes, so that a strange or binary text
// stays readable and unambiguous in a message: printable characters as they
// are, \" \\ \a \b \f \n \r \t \v, invalid bytes and other controls as \xNN,
// other non-printable code points as \uNNNN or \UNNNNNNNN.
inline std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    if (!d.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, d.size));
    } else if (r >= '\a' && r <= '\r') {
      out.push_back('\\');
      out.push_back("abtnvfr"[r - '\a']);
    } else {
      const char* form = r < 0x20 || r == 0x7f ? "\\x%02x" : r < 0x10000 ? "\\u%04x" : "\\U%08x";
      std::snprintf(buf, sizeof buf, form, static_cast<unsigned>(r));
      out += buf;
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// What Sanitize does with a line feed.
enum class Newlines {
  kToSpace,  // one-line fields: a line feed becomes a space
  kKeep,     // blocks of text: line feeds stay
};

// Text from outside the program, made safe to show on a terminal: C0
// controls, DEL, C1 controls (U+0080..U+009F) and every invalid UTF-8 byte
// become U+FFFD, a visible one-column mark that cannot start or continue an
// escape sequence (ESC is a C0 control, so no sequence survives). A tab
// becomes one space, since its width depends on the terminal; line feeds
// follow `newlines`. Everything else, wide and combining characters included,
// is kept as it is.
inline std::string Sanitize(std::string_view text, Newlines newlines = Newlines::kToSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    const char32_t r = d.rune;
    if (r == '\t') {
      out += ' ';
    } else if (r == '\n') {
      out += newlines == Newlines::kKeep ? '\n' : ' ';
    } else if (!d.valid || r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace corvale
