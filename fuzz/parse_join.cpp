// Join strings: any text parses or fails without fault, and no message about
// a refused join string reveals its secret once masked.
//
// The first input byte picks the mode:
//   even: the rest is the whole text, used as given
//   odd:  the rest is split at its first 0xff byte into a secret and the
//         remainder; the text is "cv1://" + secret + "@" + remainder. The
//         secret is spelt with letters that no error text and no remainder
//         can hold, so any of them in the masked message is a leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cfg/join.h"
#include "support.h"

namespace {

using corvale::fuzz::Check;

// Upper-case letters not found in any parser message ("URL", "IP").
constexpr std::string_view kSecretLetters = "ABCDEFGHJKMNOQSTVWXYZ";
// Secret bytes: the signature letters, then what a user part may hold or
// what the parser must refuse.
constexpr std::string_view kSecretExtra = "%:@\"\\ \x01\x7f\xc3\xa9-._~!$&'()*+,;=";
// Remainder bytes: no upper-case letter at all.
constexpr std::string_view kRestBytes = "abcdefhost0123456789:/@[]%#?.-_~x \t\x01\"\\";

bool IsSignature(char c) {
  return kSecretLetters.find(c) != std::string_view::npos;
}

// The secret with each signature letter swapped for the next of its group:
// hex digits among hex digits, so every escape stays as valid as it was and
// the text splits exactly as before.
std::string Rotate(std::string out) {
  constexpr std::string_view kGroups[] = {kSecretLetters.substr(0, 6), kSecretLetters.substr(6)};
  static_assert(kGroups[0] == "ABCDEF");
  for (char& c : out) {
    for (std::string_view g : kGroups) {
      if (const std::size_t i = g.find(c); i != std::string_view::npos) {
        c = g[(i + 1) % g.size()];
        break;
      }
    }
  }
  return out;
}

std::string Spell(std::string_view raw, std::string_view a, std::string_view b) {
  std::string out;
  const std::size_t n = a.size() + b.size();
  for (unsigned char c : raw) {
    std::size_t i = c % n;
    out.push_back(i < a.size() ? a[i] : b[i - a.size()]);
  }
  return out;
}

// The masked form hides exactly the span between the first "://" and the
// last "@" after it.
void CheckMaskShape(std::string_view text) {
  const std::string masked = corvale::cfg::Mask(text);
  const std::size_t start = text.find("://");
  const std::size_t at = text.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start + 3) {
    Check(masked == text);
    return;
  }
  Check(masked.compare(0, start + 3, text.substr(0, start + 3)) == 0);
  Check(masked.size() >= text.size() - at);
  Check(masked.compare(masked.size() - (text.size() - at), std::string::npos, text.substr(at)) ==
        0);
  std::string_view middle(masked.data() + start + 3,
                          masked.size() - (start + 3) - (text.size() - at));
  Check(middle.size() % 3 == 0);
  for (std::size_t i = 0; i < middle.size(); i += 3) Check(middle.substr(i, 3) == "\u2022");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  if ((data[0] & 1) == 0) {
    auto join = corvale::cfg::ParseJoin(in);
    if (join.ok()) Check(!join->relay.empty());
    CheckMaskShape(in);
    if (!join.ok()) CheckMaskShape(join.error().text());
    return 0;
  }

  const std::size_t cut = in.find('\xff');
  const std::string secret = Spell(in.substr(0, cut), kSecretLetters, kSecretExtra);
  const std::string rest = cut == std::string_view::npos
                               ? std::string("h:1")
                               : Spell(in.substr(cut + 1), kRestBytes, "");
  const std::string text = "cv1://" + secret + "@" + rest;

  auto join = corvale::cfg::ParseJoin(text);
  const std::string shown = corvale::cfg::Mask(join.ok() ? text : join.error().text());
  for (char c : shown) Check(!IsSignature(c));

  // The relay may hold upper-case letters of its own (a zone's "%45" is "E"),
  // so a leak shows as a relay that changes with the secret's letters.
  const auto other = corvale::cfg::ParseJoin("cv1://" + Rotate(secret) + "@" + rest);
  Check(other.ok() == join.ok());
  if (join.ok() && other.ok()) Check(other->relay == join->relay);
  return 0;
}
