/*
 * Reduces 24-bit colours to what a terminal profile can show and turns them into SGR parameters.
 * Palette matching uses squared RGB distance: ToAnsi16 against the xterm defaults, ToAnsi256 by
 * choosing between the nearest colour-cube entry and the nearest gray-ramp step. SgrParams picks
 * the mapping for each profile. The profile is detected from the environment and standard output
 * on first use and cached in one atomic shared by ColorProfile and SetColorProfile.
 */
#include "style/color.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace corvale::style {

namespace {

struct Rgb {
  int r, g, b;
};

// Only comparisons are made, so no square root is needed; the largest value, 3 * 255 * 255 =
// 195075, fits an int.
int Distance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The xterm defaults for the 16 basic colours.
constexpr std::array<Rgb, 16> kAnsi16 = {{
    {0, 0, 0},
    {205, 0, 0},
    {0, 205, 0},
    {205, 205, 0},
    {0, 0, 238},
    {205, 0, 205},
    {0, 205, 205},
    {229, 229, 229},
    {127, 127, 127},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {92, 92, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// The strict comparison keeps the lower level on ties; e.g. v = 115 is 20 from both 95 and 135,
// giving index 1.
int NearestCubeIndex(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
  }
  return best;
}

Rgb ToRgb(Color c) {
  return {c.R(), c.G(), c.B()};
}

// -1 is no Profile value, so it marks "not yet detected".
constexpr int kUndetected = -1;
std::atomic<int> g_profile{kUndetected};

}  // namespace

std::string Color::Hex() const {
  if (!set_) return "";
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r_, g_, b_);
  return buf;
}

int ToAnsi256(Color c) {
  const Rgb rgb = ToRgb(c);
  const int ri = NearestCubeIndex(rgb.r), gi = NearestCubeIndex(rgb.g),
            bi = NearestCubeIndex(rgb.b);
  const Rgb cube = {kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi]};
  // Cube entries start at 16; e.g. #ff8000 gives indices 5, 2, 0, so 16 + 180 + 12 + 0 = 208.
  const int cubeIndex = 16 + 36 * ri + 6 * gi + bi;

  // Gray ramp 232..255: 8, 18, ..., 238.
  const int avg = (rgb.r + rgb.g + rgb.b) / 3;
  // Rounds (avg - 8) / 10 to the nearest step; e.g. avg 128 gives 125 / 10 = 12, level 128, index
  // 244. The clamp keeps 0..23 at both ends of the range.
  int gi2 = (avg - 8 + 5) / 10;
  gi2 = gi2 < 0 ? 0 : (gi2 > 23 ? 23 : gi2);
  const int level = 8 + 10 * gi2;
  const Rgb gray = {level, level, level};

  // On a tie the cube entry wins because the comparison is strict.
  return Distance(rgb, gray) < Distance(rgb, cube) ? 232 + gi2 : cubeIndex;
}

int ToAnsi16(Color c) {
  const Rgb rgb = ToRgb(c);
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (Distance(rgb, kAnsi16[i]) < Distance(rgb, kAnsi16[best])) best = i;
  }
  return best;
}

std::string SgrParams(Color c, Profile p, bool background) {
  if (!c.IsSet()) return "";
  switch (p) {
    case Profile::None:
    case Profile::NoColor:
      return "";
    case Profile::Ansi16: {
      const int i = ToAnsi16(c);
      // Indices 0..7 map to 30..37 or 40..47, and 8..15 to the bright 90..97 or 100..107; e.g.
      // index 13 as text colour gives 95.
      const int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      return std::to_string(base + i % 8);
    }
    case Profile::Ansi256:
      return std::string(background ? "48;5;" : "38;5;") + std::to_string(ToAnsi256(c));
    case Profile::TrueColor:
      return std::string(background ? "48;2;" : "38;2;") + std::to_string(c.R()) + ";" +
             std::to_string(c.G()) + ";" + std::to_string(c.B());
  }
  // Reached only when p holds a value outside the listed enumerators.
  return "";
}

Profile DetectProfile(const EnvLookup& env, bool isTerminal) {
  const auto get = [&](std::string_view name) { return env(name).value_or(""); };
  const std::string term = get("TERM");
  // Output that is not a terminal, or TERM=dumb, is checked before NO_COLOR, so both give None
  // even when NO_COLOR is set.
  if (!isTerminal || term == "dumb") return Profile::None;
  if (!get("NO_COLOR").empty()) return Profile::NoColor;
  const std::string colorterm = get("COLORTERM");
  // COLORTERM must match exactly; WT_SESSION counts as soon as it is set, even to the empty
  // string.
  if (colorterm == "truecolor" || colorterm == "24bit" || env("WT_SESSION").has_value() ||
      term.find("direct") != std::string::npos) {
    return Profile::TrueColor;
  }
  if (term.find("256color") != std::string::npos) return Profile::Ansi256;
  // Substring matches, tried only after the 256color test; e.g. xterm-256color gives Ansi256 and
  // plain xterm gives Ansi16.
  for (const char* family : {"color", "ansi", "xterm", "screen", "tmux", "rxvt", "linux", "vt100",
                             "konsole", "putty", "cygwin"}) {
    if (term.find(family) != std::string::npos) return Profile::Ansi16;
  }
  return Profile::None;
}

Profile ColorProfile() {
  // Fast path once a profile has been stored, either by detection or by SetColorProfile.
  int p = g_profile.load(std::memory_order_acquire);
  if (p != kUndetected) return static_cast<Profile>(p);
#if defined(_WIN32)
  const bool tty = _isatty(_fileno(stdout)) != 0;
#else
  const bool tty = isatty(STDOUT_FILENO) != 0;
#endif
  const Profile detected = DetectProfile(
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      tty);
  // The exchange stores only while the value is still undetected. Threads detecting at the same
  // time each compute a profile, one store wins, and every caller returns that stored value
  // through the final load.
  int expected = kUndetected;
  // A concurrent SetColorProfile wins over detection.
  g_profile.compare_exchange_strong(expected, static_cast<int>(detected),
                                    std::memory_order_acq_rel);
  return static_cast<Profile>(g_profile.load(std::memory_order_acquire));
}

void SetColorProfile(Profile p) {
  // The release store pairs with the acquire loads in ColorProfile; it overrides a profile stored
  // earlier by detection as well.
  g_profile.store(static_cast<int>(p), std::memory_order_release);
}

}  // namespace corvale::style
