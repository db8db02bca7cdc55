#include "sys/toml_ascii.h"

#include <algorithm>

#include "common/text.h"

namespace corvale::sys {
namespace {

void AppendUnicodeEscape(std::string& out, char32_t r) {
  static const char kHex[] = "0123456789ABCDEF";
  int digits = r <= 0xFFFF ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(r >> (4 * k)) & 0xf];
}

}  // namespace

Result<std::string> TomlAsciiOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t line = 1;
  size_t i = 0;
  const size_t n = text.size();
  // Reads past the end as '\0', so lookahead for triple quotes and escapes needs no bounds checks.
  auto at = [&](size_t k) { return k < n ? text[k] : '\0'; };
  auto fail = [&](const char* what) {
    return Error("toml: line " + std::to_string(line) + ": " + what);
  };

  while (i < n) {
    char c = text[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '#') {
      while (i < n && text[i] != '\n') {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
          out += text[i++];
          continue;
        }
        const DecodedRune d = DecodeRune(text, i);
        if (!d.valid) return fail("invalid UTF-8");
        out += '?';
        i += d.size;
      }
    } else if (c == '"' || c == '\'') {
      // Two quotes followed by a non-quote are an empty single-line string: open is 1, and the
      // second quote closes it.
      const bool multiline = at(i + 1) == c && at(i + 2) == c;
      const size_t open = multiline ? 3 : 1;
      // Find the content and the closing quotes.
      size_t j = i + open;
      size_t content_end = std::string::npos, close_end = 0, extra = 0;
      bool has_non_ascii = false;
      while (j < n) {
        char d = text[j];
        if (d == '\n' && !multiline) break;
        // A backslash skips the next byte, so \" never closes the string. A backslash before a
        // non-ASCII byte is refused because the rewrite below copies an escape as two bytes, which
        // would split a UTF-8 sequence.
        if (c == '"' && d == '\\') {
          if (static_cast<unsigned char>(at(j + 1)) >= 0x80) return fail("invalid escape");
          j += 2;
          continue;
        }
        if (static_cast<unsigned char>(d) >= 0x80) has_non_ascii = true;
        // For """a"""" the first three quotes after a close the string, and the fourth adds one to
        // extra: the content is a followed by a quote.
        if (d == c && (!multiline || (at(j + 1) == c && at(j + 2) == c))) {
          content_end = j;
          close_end = j + open;
          // Up to two more quotes belong to the content before the closing ones.
          while (multiline && extra < 2 && at(close_end) == c) {
            ++extra;
            ++close_end;
          }
          break;
        }
        ++j;
      }
      if (content_end == std::string::npos) {
        // Unterminated: invalid TOML either way; copy the ASCII and let the reader say so.
        if (has_non_ascii) return fail("unterminated string");
        for (size_t k = i; k < std::min(j, n); ++k) {
          if (text[k] == '\n') ++line;
        }
        out.append(text.substr(i, std::min(j, n) - i));
        i = std::min(j, n);
        continue;
      }
      std::string_view content = text.substr(i + open, content_end - (i + open));
      // All-ASCII strings, quotes and escapes included, are copied byte for byte.
      if (!has_non_ascii) {
        out.append(text.substr(i, close_end - i));
      } else {
        // A literal string becomes a basic one with the same number of quotes, so '''x''' turns
        // into """x""". Its backslashes and double quotes are then escaped to keep their literal
        // meaning.
        const bool literal = c == '\'';
        const std::string quotes(open, '"');
        out += quotes;
        for (size_t k = 0; k < content.size();) {
          char e = content[k];
          if (static_cast<unsigned char>(e) >= 0x80) {
            const DecodedRune d = DecodeRune(content, k);
            if (!d.valid) return fail("invalid UTF-8");
            AppendUnicodeEscape(out, d.rune);
            k += d.size;
            continue;
          }
          if (literal && (e == '\\' || e == '"')) out += '\\';
          if (!literal && e == '\\') {  // keep the escape whole
            out += content.substr(k, 2);
            k += 2;
            continue;
          }
          out += e;
          ++k;
        }
        // The extra quotes that belong to the content: apostrophes stay plain inside the new
        // double-quoted string, while double quotes need a backslash.
        for (size_t k = 0; k < extra; ++k) out += literal ? "'" : "\\\"";
        out += quotes;
      }
      // Lines are counted over the original span, newlines of multiline strings included, so later
      // errors report the right line.
      for (char d : text.substr(i, close_end - i)) {
        if (d == '\n') ++line;
      }
      i = close_end;
    } else if (u >= 0x80) {
      return fail("unexpected non-ASCII character");
    } else {
      if (c == '\n') ++line;
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace corvale::sys
