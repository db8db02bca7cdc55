/*
 * Trims Unicode white space from both ends of a string view. It decodes UTF-8 one rune at a time
 * from the front, then from the back with LastRuneStart, and stops at the first rune that is
 * invalid or not a space. The view only shrinks, so the result points into the caller's text.
 */
#include "cfg/text.h"

#include "common/text.h"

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
      // U+2000 to U+200A are the remaining Unicode space separators.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    if (!d.valid || !IsSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    const size_t start = LastRuneStart(text);
    const DecodedRune d = DecodeRune(text, start);
    if (!d.valid || !IsSpace(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

}  // namespace corvale::cfg
