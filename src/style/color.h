// Colours given as "#rrggbb" and the terminal's colour profile they are
// reduced to when drawn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::style {

// What the terminal can show, from nothing to 24-bit colour. None draws no
// escape sequences at all (not a terminal, TERM=dumb, plain-text tests);
// NoColor is a terminal whose user asked for no colour (NO_COLOR): bold is
// kept and a background colour becomes reverse video, so highlighted rows
// and buttons stay visible.
enum class Profile { None, NoColor, Ansi16, Ansi256, TrueColor };

// A 24-bit RGB colour, or no colour at all (the terminal's default applies).
// Built from "#" and six hexadecimal digits; the empty text, and any text of
// another shape, give no colour.
class Color {
 public:
  constexpr Color() = default;
  constexpr Color(std::string_view hex) { Parse(hex); }
  constexpr Color(const char* hex) : Color(std::string_view(hex)) {}
  static constexpr Color Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Color c;
    c.set_ = true;
    c.r_ = r;
    c.g_ = g;
    c.b_ = b;
    return c;
  }

  constexpr bool IsSet() const { return set_; }
  constexpr std::uint8_t R() const { return r_; }
  constexpr std::uint8_t G() const { return g_; }
  constexpr std::uint8_t B() const { return b_; }
  // "#rrggbb" in lower case, or "" when no colour is set.
  std::string Hex() const;

  constexpr bool operator==(const Color&) const = default;

 private:
  constexpr void Parse(std::string_view s) {
    if (s.size() != 7 || s[0] != '#') return;
    int v[6] = {};
    for (int i = 0; i < 6; ++i) {
      char ch = s[1 + i];
      if (ch >= '0' && ch <= '9')
        v[i] = ch - '0';
      else if (ch >= 'a' && ch <= 'f')
        v[i] = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F')
        v[i] = ch - 'A' + 10;
      else
        return;
    }
    r_ = static_cast<std::uint8_t>(v[0] * 16 + v[1]);
    g_ = static_cast<std::uint8_t>(v[2] * 16 + v[3]);
    b_ = static_cast<std::uint8_t>(v[4] * 16 + v[5]);
    set_ = true;
  }

  bool set_ = false;
  std::uint8_t r_ = 0, g_ = 0, b_ = 0;
};

// Nearest entry of the xterm 256-colour palette (16..255; the first 16 are
// left out because terminals redefine them).
int ToAnsi256(Color c);
// Nearest of the 16 basic colours (0..7 normal, 8..15 bright).
int ToAnsi16(Color c);

// The SGR parameters selecting `c` as text (or background) colour under
// `p`, e.g. "38;2;1;2;3", "38;5;141", "95"; "" when nothing is to be drawn.
std::string SgrParams(Color c, Profile p, bool background);

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The profile for an output with the given environment, in order: output
// not a terminal, or TERM dumb -> None; NO_COLOR set and not empty ->
// NoColor; COLORTERM truecolor or 24bit, WT_SESSION set (Windows Terminal),
// TERM naming a direct-colour terminal -> TrueColor; TERM *256color* ->
// Ansi256; another TERM naming a colour-capable terminal -> Ansi16; else
// None.
Profile DetectProfile(const EnvLookup& env, bool isTerminal);

// The profile drawing uses: detected once from the process environment and
// standard output, unless set. Safe from any thread.
Profile ColorProfile();
// Overrides detection (the Windows console backend after enabling VT
// output; tests that want plain text use Profile::None).
void SetColorProfile(Profile p);

}  // namespace corvale::style
