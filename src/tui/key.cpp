/*
 * Converts key messages to and from text names such as "ctrl+shift+up" or "alt+x". Both directions
 * use the kNames table. name() writes the alt+, ctrl+ and shift+ prefixes and then the table name,
 * and KeyFromName strips the same prefixes and looks up the rest, falling back to a single
 * character. Pasted text is written in square brackets both ways.
 */
#include "tui/key.h"

#include <array>

#include "common/text.h"

namespace corvale::tui {
namespace {

struct NamedType {
  KeyType type;
  std::string_view name;
};

// The name of Space is a single space, so Of(Space) and Char(" ") both print as " ".
constexpr std::array kNames = {
    NamedType{KeyType::Space, " "},
    NamedType{KeyType::Enter, "enter"},
    NamedType{KeyType::Tab, "tab"},
    NamedType{KeyType::ShiftTab, "shift+tab"},
    NamedType{KeyType::Backspace, "backspace"},
    NamedType{KeyType::Delete, "delete"},
    NamedType{KeyType::Insert, "insert"},
    NamedType{KeyType::Esc, "esc"},
    NamedType{KeyType::Up, "up"},
    NamedType{KeyType::Down, "down"},
    NamedType{KeyType::Left, "left"},
    NamedType{KeyType::Right, "right"},
    NamedType{KeyType::Home, "home"},
    NamedType{KeyType::End, "end"},
    NamedType{KeyType::PgUp, "pgup"},
    NamedType{KeyType::PgDown, "pgdown"},
    NamedType{KeyType::F1, "f1"},
    NamedType{KeyType::F2, "f2"},
    NamedType{KeyType::F3, "f3"},
    NamedType{KeyType::F4, "f4"},
    NamedType{KeyType::F5, "f5"},
    NamedType{KeyType::F6, "f6"},
    NamedType{KeyType::F7, "f7"},
    NamedType{KeyType::F8, "f8"},
    NamedType{KeyType::F9, "f9"},
    NamedType{KeyType::F10, "f10"},
    NamedType{KeyType::F11, "f11"},
    NamedType{KeyType::F12, "f12"},
    NamedType{KeyType::CtrlAt, "ctrl+@"},
    NamedType{KeyType::CtrlA, "ctrl+a"},
    NamedType{KeyType::CtrlB, "ctrl+b"},
    NamedType{KeyType::CtrlC, "ctrl+c"},
    NamedType{KeyType::CtrlD, "ctrl+d"},
    NamedType{KeyType::CtrlE, "ctrl+e"},
    NamedType{KeyType::CtrlF, "ctrl+f"},
    NamedType{KeyType::CtrlG, "ctrl+g"},
    NamedType{KeyType::CtrlH, "ctrl+h"},
    NamedType{KeyType::CtrlI, "ctrl+i"},
    NamedType{KeyType::CtrlJ, "ctrl+j"},
    NamedType{KeyType::CtrlK, "ctrl+k"},
    NamedType{KeyType::CtrlL, "ctrl+l"},
    NamedType{KeyType::CtrlM, "ctrl+m"},
    NamedType{KeyType::CtrlN, "ctrl+n"},
    NamedType{KeyType::CtrlO, "ctrl+o"},
    NamedType{KeyType::CtrlP, "ctrl+p"},
    NamedType{KeyType::CtrlQ, "ctrl+q"},
    NamedType{KeyType::CtrlR, "ctrl+r"},
    NamedType{KeyType::CtrlS, "ctrl+s"},
    NamedType{KeyType::CtrlT, "ctrl+t"},
    NamedType{KeyType::CtrlU, "ctrl+u"},
    NamedType{KeyType::CtrlV, "ctrl+v"},
    NamedType{KeyType::CtrlW, "ctrl+w"},
    NamedType{KeyType::CtrlX, "ctrl+x"},
    NamedType{KeyType::CtrlY, "ctrl+y"},
    NamedType{KeyType::CtrlZ, "ctrl+z"},
    NamedType{KeyType::CtrlBackslash, "ctrl+\\"},
    NamedType{KeyType::CtrlCloseBracket, "ctrl+]"},
    NamedType{KeyType::CtrlCaret, "ctrl+^"},
    NamedType{KeyType::CtrlUnderscore, "ctrl+_"},
};

// A linear search; a type not in the table, such as Runes, gets an empty name.
std::string_view TypeName(KeyType t) {
  for (const auto& n : kNames) {
    if (n.type == t) return n.name;
  }
  return "";
}

}  // namespace

// Prefixes come in the order alt, ctrl, shift, and Runes keys get only alt. For example,
// "ctrl+shift+up", "alt+x", and "[hi]" for a paste.
std::string KeyMsg::name() const {
  if (paste) return "[" + runes + "]";
  std::string out;
  if (alt) out += "alt+";
  if (type == KeyType::Runes) return out + runes;
  if (ctrl) out += "ctrl+";
  if (shift) out += "shift+";
  out += TypeName(type);
  return out;
}

// Space carries the text " " so that it reads like a typed space.
KeyMsg KeyMsg::Of(KeyType t) {
  KeyMsg k;
  k.type = t;
  if (t == KeyType::Space) k.runes = " ";
  return k;
}

// A space is turned into the Space key, so both constructors give the same key.
KeyMsg KeyMsg::Char(std::string_view s) {
  if (s == " ") return Of(KeyType::Space);
  KeyMsg k;
  k.runes = std::string(s);
  return k;
}

KeyMsg KeyMsg::Paste(std::string_view text) {
  KeyMsg k;
  k.runes = std::string(text);
  k.paste = true;
  return k;
}

std::optional<KeyMsg> KeyFromName(std::string_view name) {
  // Bracketed text is taken as a paste before alt+ is checked, so "[alt+x]" is pasted text.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    return KeyMsg::Paste(name.substr(1, name.size() - 2));
  }
  bool alt = false;
  // The length check is > 4, so a bare "alt+" is not stripped.
  if (name.size() > 4 && name.substr(0, 4) == "alt+") {
    alt = true;
    name.remove_prefix(4);
  }
  std::optional<KeyMsg> k;
  for (const auto& n : kNames) {
    if (n.name == name) k = KeyMsg::Of(n.type);
  }
  if (!k) {
    // Modified special keys: ctrl+shift+up and the like.
    bool ctrl = false, shift = false;
    std::string_view rest = name;
    // ctrl+ must come before shift+, as name() writes them. "shift+ctrl+up" is not matched by this
    // path.
    if (rest.substr(0, 5) == "ctrl+") ctrl = true, rest.remove_prefix(5);
    if (rest.substr(0, 6) == "shift+") shift = true, rest.remove_prefix(6);
    if ((ctrl || shift) && !rest.empty()) {
      for (const auto& n : kNames) {
        // Only the types from Delete to F12, in KeyType's order, take these prefixes. For example,
        // "ctrl+shift+f5" gives F5 with ctrl and shift.
        if (n.name == rest && n.type >= KeyType::Delete && n.type <= KeyType::F12) {
          k = KeyMsg::Of(n.type);
          k->ctrl = ctrl;
          k->shift = shift;
        }
      }
    }
  }
  // Falls back to a character key when the name is exactly one UTF-8 character, such as "x" or
  // "é".
  if (!k && !name.empty() && DecodeRune(name).size == name.size()) {
    k = KeyMsg::Char(name);
  }
  // alt is applied to whatever matched; an unknown name gives nullopt.
  if (k) k->alt = alt;
  return k;
}

}  // namespace corvale::tui
