/*
 * Tests the UTF-8 and terminal-text helpers, each with a table of cases. A rejected byte is
 * reported as U+FFFD spanning one byte, and the boundary, width, quoting and sanitizing tests rely
 * on that per-byte rule. Sanitize must let no escape or control byte through intact.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvale {
namespace {

// Each rejected form gives 0xfffd with size 1, so a caller steps one byte and resyncs. truncated
// is set only when the bytes present could still begin a valid sequence: the first two bytes of
// the three-byte case are truncated, while a cut overlong prefix is merely invalid.
TEST(DecodeRune, StrictForms) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    std::size_t size;
    bool valid, truncated;
  } cases[] = {
      {"ascii", "a", 'a', 1, true, false},
      {"two bytes", "\xc3\xa9", 0xe9, 2, true, false},
      {"three bytes", "\xe2\x82\xac", 0x20ac, 3, true, false},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1f600, 4, true, false},
      {"last code point", "\xf4\x8f\xbf\xbf", 0x10ffff, 4, true, false},
      {"overlong two", "\xc0\xaf", 0xfffd, 1, false, false},
      {"overlong three", "\xe0\x80\xaf", 0xfffd, 1, false, false},
      {"overlong four", "\xf0\x80\x80\xaf", 0xfffd, 1, false, false},
      {"surrogate", "\xed\xa0\x80", 0xfffd, 1, false, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0xfffd, 1, false, false},
      {"stray continuation", "\x80", 0xfffd, 1, false, false},
      {"bad continuation", "\xe2\x28\xa1", 0xfffd, 1, false, false},
      {"cut short", "\xe2\x82", 0xfffd, 1, false, true},
      {"cut short, never valid", "\xe0\x80", 0xfffd, 1, false, false},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(static_cast<unsigned>(d.rune), static_cast<unsigned>(c.rune)) << c.name;
    EXPECT_EQ(d.size, c.size) << c.name;
    EXPECT_EQ(d.valid, c.valid) << c.name;
    EXPECT_EQ(d.truncated, c.truncated) << c.name;
  }
}

// Each sample is encoded and then decoded, so size must equal the encoded length. A lone surrogate
// cannot be encoded and comes out as the placeholder.
TEST(DecodeRune, AppendRuneRoundTrips) {
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001f600', U'\U0010ffff'}) {
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s);
    EXPECT_TRUE(d.valid && d.rune == r && d.size == s.size()) << static_cast<unsigned>(r);
  }
  std::string s;
  AppendRune(s, 0xd800);
  EXPECT_EQ(s, "\xef\xbf\xbd") << "a surrogate is written as U+FFFD";
}

TEST(RuneBoundaries, NeverSplitACharacter) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac";  // a é €
  // Offset 2 falls inside é (bytes 1–2), so it rounds down to 1. Offset 3 already starts €, offset
  // 5 lies inside € and rounds down to 3, and 99 is clamped to the length, 6.
  EXPECT_EQ(RuneBoundary(s, 2), 1u);
  EXPECT_EQ(RuneBoundary(s, 3), 3u);
  EXPECT_EQ(RuneBoundary(s, 5), 3u);
  EXPECT_EQ(RuneBoundary(s, 99), s.size());
  EXPECT_EQ(LastRuneStart(s), 3u);
  // The last byte is a stray continuation, so it counts as its own rune starting at 2 rather than
  // as part of the é at 0.
  EXPECT_EQ(LastRuneStart("\xc3\xa9\xa9"), 2u) << "a stray byte goes on its own";
  EXPECT_EQ(LastRuneStart("\xe2\x82"), 1u) << "so does a cut sequence, byte by byte";
  EXPECT_EQ(LastRuneStart(""), 0u);
}

// Each length covers the whole sequence through its terminator and stops before the trailing X. An
// unterminated string runs to the end of the input.
TEST(EscapeLength, EveryStringKindEndsAtItsTerminator) {
  struct Case {
    std::string in;
    std::size_t len;
  } cases[] = {
      {"\x1b[1;31mX", 7},             // CSI
      {"\x1b]0;title\aX", 10},        // OSC ended by BEL
      {"\x1b]52;c;aGk=\x1b\\X", 13},  // OSC ended by ST
      {"\x1bPq#0\x1b\\X", 7},         // DCS
      {"\x1bXsos\x1b\\X", 7},         // SOS
      {"\x1b^pm\x1b\\X", 6},          // PM
      {"\x1b_apc\x1b\\X", 7},         // APC
      {"\x1b=X", 2},                  // two-byte form
      {"\x1b]0;never ends", 14},      // unfinished: the rest
      {"\x1b", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLength(c.in, 0), c.len) << c.in.substr(1);
}

TEST(DisplayWidth, EscapesCountNothingInvalidBytesOneEach) {
  // The width function gives 1 to any rune: the escapes add 0 around ab, each of the two invalid
  // bytes adds 1, and the valid two-byte é adds 1.
  const auto one = [](char32_t) { return 1; };
  EXPECT_EQ(DisplayWidth("\x1bPq\x1b\\ab\x1b[0m", one), 2);
  EXPECT_EQ(DisplayWidth("\xc0\xaf", one), 2);
  EXPECT_EQ(DisplayWidth("\xc3\xa9", one), 1);
}

TEST(SplitLines, OneMoreThanTheFeeds) {
  // Only \n splits, so a trailing feed leaves an empty last line and \r stays on its line.
  EXPECT_EQ(SplitLines(""), std::vector<std::string_view>{""});
  EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(SplitLines("a\r\nb"), (std::vector<std::string_view>{"a\r", "b"}));
}

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"ping", R"("ping")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Only the byte that starts an escape becomes the placeholder and the rest stays as visible text,
// so no sequence can form. Each byte of broken UTF-8 gets its own placeholder, eight here. Tab and
// newline become spaces unless kKeep is given.
TEST(Sanitize, NothingFromOutsideReachesTheTerminalAsAControl) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD, the placeholder
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    Newlines newlines = Newlines::kToSpace;
  } cases[] = {
      {"plain text", "relay-1 \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "relay-1 \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"combining mark kept", "e\xcc\x81", "e\xcc\x81"},
      {"window title", "\x1b]0;owned\a", R + "]0;owned" + R},
      {"clipboard", "\x1b]52;c;aGk=\x1b\\", R + "]52;c;aGk=" + R + "\\"},
      {"colour and blink", "\x1b[5;31mx", R + "[5;31mx"},
      {"clear screen", "\x1b[2J\x1b[H", R + "[2J" + R + "[H"},
      {"C0 and DEL", std::string("a\0b\r\x7f", 5), "a" + R + "b" + R + R},
      {"C1 CSI and NEL", "\xc2\x9bJ\xc2\x85", R + "J" + R},
      {"U+00A0 is not C1", "\xc2\xa0", "\xc2\xa0"},
      {"broken UTF-8", "\xff\xc0\xaf\xed\xa0\x80\xe2\x82", R + R + R + R + R + R + R + R},
      {"tab", "a\tb", "a b"},
      {"newline in a field", "a\nb", "a b"},
      {"newline in a block", "a\nb", "a\nb", Newlines::kKeep},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.in, c.newlines), c.out) << c.name;
}

}  // namespace
}  // namespace corvale
