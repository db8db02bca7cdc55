/*
 * Turns the terminal's input bytes into key, mouse and paste messages by decoding one unit at a
 * time from the front of buf_. Decode calls One, which sends ESC to Escape (and on to Csi for ESC
 * '['), other control bytes to Control, and everything else to Rune. Each returns a Step giving
 * the bytes used, whether the buffer ends inside a sequence, and the message if any. Bytes of an
 * unfinished sequence stay in buf_ until the next Feed, or until Flush decodes them with final
 * set. Between the paste start and end markers, bytes are collected in paste_ and are not decoded.
 */
#include "tui/decoder.h"

#include <charconv>
#include <optional>

#include "common/text.h"

namespace corvale::tui {
namespace {

// Ends a bracketed paste: every byte between the start marker and this one is pasted text, never
// keys.
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this is garbage, not a sequence still arriving.
constexpr size_t kMaxCsi = 64;

// The outcome of decoding at the front of a buffer.
struct Step {
  // Decode stops and keeps the bytes when this is set. Csi returns used 0 without needMore to mean
  // "not a sequence", and only Escape, which handles that case, calls it.
  bool needMore = false;  // the buffer ends inside a sequence
  size_t used = 0;        // bytes consumed (when !needMore)
  std::optional<Msg> msg;
  // Set for the paste start marker so that Decode switches to paste mode; such a Step carries no
  // message.
  bool pasteStart = false;
};

Step More() {
  return Step{true, 0, std::nullopt, false};
}
Step Skip(size_t n) {
  return Step{false, n, std::nullopt, false};
}
Step Emit(size_t n, Msg m) {
  return Step{false, n, std::move(m), false};
}

KeyMsg Special(KeyType t) {
  return KeyMsg::Of(t);
}

// Bytes 0x08, 0x09, 0x0a and 0x0d are caught first, so backspace, tab and enter win over ctrl+h,
// ctrl+i, ctrl+j and ctrl+m. The default counts up from CtrlA: 0x03 gives CtrlA + 2, which relies
// on CtrlA..CtrlZ being consecutive in KeyType.
Step Control(unsigned char c) {
  switch (c) {
    case 0x00:
      return Emit(1, Special(KeyType::CtrlAt));
    case 0x08:
      return Emit(1, Special(KeyType::Backspace));
    case 0x09:
      return Emit(1, Special(KeyType::Tab));
    case 0x0a:
    case 0x0d:
      return Emit(1, Special(KeyType::Enter));
    case 0x1c:
      return Emit(1, Special(KeyType::CtrlBackslash));
    case 0x1d:
      return Emit(1, Special(KeyType::CtrlCloseBracket));
    case 0x1e:
      return Emit(1, Special(KeyType::CtrlCaret));
    case 0x1f:
      return Emit(1, Special(KeyType::CtrlUnderscore));
    case 0x7f:
      return Emit(1, Special(KeyType::Backspace));
    default:
      return Emit(1, Special(static_cast<KeyType>(static_cast<int>(KeyType::CtrlA) + (c - 1))));
  }
}

// A UTF-8 character cut off by the buffer's end waits for more bytes unless final is set.
Step Rune(std::string_view s, bool final) {
  const DecodedRune d = DecodeRune(s);
  if (d.truncated && !final) return More();
  if (!d.valid) return Skip(1);  // a byte that starts no well-formed character
  // A space gets its own key type rather than a Runes key.
  if (d.rune == ' ') return Emit(1, KeyMsg::Of(KeyType::Space));
  return Emit(d.size, KeyMsg::Char(s.substr(0, d.size)));
}

// Splits "1;5" into {1, 5}. Empty fields become 0, and an empty string gives {0}, so callers can
// always read p[0].
std::vector<int> Params(std::string_view p) {
  std::vector<int> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t semi = p.find(';', start);
    std::string_view part = p.substr(start, semi == std::string_view::npos ? semi : semi - start);
    int v = 0;
    if (!part.empty()) std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// In xterm's modifier parameter, the value minus one is a bit set: shift 1, alt 2, ctrl 4. So 5
// gives ctrl and 6 gives ctrl+shift. A value of 1, or a missing one, leaves the key's flags
// untouched.
void ApplyModifier(KeyMsg& k, int mod) {
  if (mod < 2) return;
  int m = mod - 1;
  k.shift = m & 1;
  k.alt = (m & 2) != 0;
  k.ctrl = (m & 4) != 0;
}

// Maps the number in CSI n ~ to a key. Numbers 9, 10, 16 and 22 have no key and yield nullopt.
std::optional<KeyType> TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return KeyType::Home;
    case 2:
      return KeyType::Insert;
    case 3:
      return KeyType::Delete;
    case 4:
    case 8:
      return KeyType::End;
    case 5:
      return KeyType::PgUp;
    case 6:
      return KeyType::PgDown;
    case 11:
      return KeyType::F1;
    case 12:
      return KeyType::F2;
    case 13:
      return KeyType::F3;
    case 14:
      return KeyType::F4;
    case 15:
      return KeyType::F5;
    case 17:
      return KeyType::F6;
    case 18:
      return KeyType::F7;
    case 19:
      return KeyType::F8;
    case 20:
      return KeyType::F9;
    case 21:
      return KeyType::F10;
    case 23:
      return KeyType::F11;
    case 24:
      return KeyType::F12;
    default:
      return std::nullopt;
  }
}

// The final letter of a CSI or SS3 (ESC O) sequence without parameters that pick a key.
std::optional<KeyType> LetterKey(char f) {
  switch (f) {
    case 'A':
      return KeyType::Up;
    case 'B':
      return KeyType::Down;
    case 'C':
      return KeyType::Right;
    case 'D':
      return KeyType::Left;
    case 'H':
      return KeyType::Home;
    case 'F':
      return KeyType::End;
    case 'P':
      return KeyType::F1;
    case 'Q':
      return KeyType::F2;
    case 'R':
      return KeyType::F3;
    case 'S':
      return KeyType::F4;
    default:
      return std::nullopt;
  }
}

// In b, bits 0–1 pick the button, 4 means shift, 8 alt, 16 ctrl, 32 motion, 64 the wheel and 128
// the extra buttons. For example, 65 gives WheelDown and 34 gives right-button motion. The caller
// passes release because X10 and SGR report it differently.
MouseMsg MouseFromCode(int b, int x, int y, bool release) {
  MouseMsg m;
  m.x = x;
  m.y = y;
  m.shift = b & 4;
  m.alt = (b & 8) != 0;
  m.ctrl = (b & 16) != 0;
  bool motion = b & 32;
  int base = b & 3;
  if (b & 64) {
    static constexpr MouseButton wheel[] = {MouseButton::WheelUp, MouseButton::WheelDown,
                                            MouseButton::WheelLeft, MouseButton::WheelRight};
    m.button = wheel[base];
  } else if (b & 128) {
    m.button = base == 0   ? MouseButton::Backward
               : base == 1 ? MouseButton::Forward
                           : MouseButton::None;
  } else {
    static constexpr MouseButton plain[] = {MouseButton::Left, MouseButton::Middle,
                                            MouseButton::Right, MouseButton::None};
    m.button = plain[base];
  }
  m.action = release ? MouseAction::Release : motion ? MouseAction::Motion : MouseAction::Press;
  return m;
}

// s starts with ESC '['.
Step Csi(std::string_view s, bool final) {
  // Parameter and intermediate bytes (0x20–0x3F) are skipped until a final byte in 0x40–0x7E. A
  // control or non-ASCII byte before that means ESC [ began no sequence.
  size_t i = 2;
  while (i < s.size() && i < kMaxCsi) {
    unsigned char c = s[i];
    if (c >= 0x40 && c <= 0x7E) break;
    if (c < 0x20 || c > 0x7E) return Skip(0);  // not a sequence after all
    ++i;
  }
  // Judged the same however the bytes were split into reads.
  if (i >= kMaxCsi) return Skip(0);
  // When no final byte has arrived yet, wait for more; once final is set, treat the bytes as no
  // sequence, so Escape makes them alt+[.
  if (i >= s.size()) return final ? Skip(0) : More();
  std::string_view params = s.substr(2, i - 2);
  char fin = s[i];
  size_t used = i + 1;

  // The three bytes after ESC [ M are each offset by 32, and the coordinates are 1-based, so a
  // coordinate byte '!' (33) is 0. Low bits 3 mean release, except on the wheel. If the bytes
  // never arrive, Flush drops the rest of the buffer.
  if (params.empty() && fin == 'M') {  // X10 mouse: three raw bytes follow
    if (s.size() < used + 3) return final ? Skip(s.size()) : More();
    int b = static_cast<unsigned char>(s[used]) - 32;
    int x = static_cast<unsigned char>(s[used + 1]) - 33;
    int y = static_cast<unsigned char>(s[used + 2]) - 33;
    return Emit(used + 3, MouseFromCode(b, x, y, (b & 3) == 3 && !(b & 64)));
  }
  // SGR reports use 1-based coordinates, and a lowercase m means release. "\x1b[<0;10;5M" is a
  // left press at x 9, y 4. Any field count other than three discards the sequence.
  if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
    std::vector<int> p = Params(params.substr(1));
    if (p.size() != 3) return Skip(used);
    return Emit(used, MouseFromCode(p[0], p[1] - 1, p[2] - 1, fin == 'm'));
  }
  // The paste start marker is consumed without a message; Decode then collects bytes until
  // kPasteEnd.
  if (params == "200" && fin == '~') {
    Step st = Skip(used);
    st.pasteStart = true;
    return st;
  }
  if (!params.empty() && (params[0] < '0' || params[0] > '9') && params[0] != ';') {
    return Skip(used);  // private replies (?, >, <) are not keys
  }
  std::vector<int> p = Params(params);
  // The second parameter is the modifier. "\x1b[1;5A" gives p = {1, 5}, which is ctrl+up, while
  // "\x1b[3~" is a plain Delete.
  int mod = p.size() >= 2 ? p[1] : 1;
  // Z is back-tab whatever its parameters are.
  if (fin == 'Z') return Emit(used, KeyMsg::Of(KeyType::ShiftTab));
  std::optional<KeyType> t = fin == '~' ? TildeKey(p[0]) : LetterKey(fin);
  if (!t) return Skip(used);  // unknown, focus reports and the like
  KeyMsg k = KeyMsg::Of(*t);
  ApplyModifier(k, mod);
  return Emit(used, k);
}

Step One(std::string_view s, bool final);

// s starts with ESC.
Step Escape(std::string_view s, bool final) {
  // A lone ESC may begin a sequence, so it waits unless final. Flush turns it into the esc key.
  if (s.size() == 1) return final ? Emit(1, KeyMsg::Of(KeyType::Esc)) : More();
  // A run of ESCs: the first is a plain esc (bounds the alt+ recursion below).
  if (s[1] == '\x1b' && s.size() > 2 && s[2] == '\x1b') return Emit(1, KeyMsg::Of(KeyType::Esc));
  if (s[1] == '[') {
    Step st = Csi(s, final);
    // When Csi reports used 0, the bytes fall through to the alt+ handling below.
    if (st.needMore || st.used > 0) return st;
    // Not a complete sequence: ESC + "[" is alt+[.
  } else if (s[1] == 'O') {
    // ESC O plus a letter is SS3, so ESC O P gives F1. ESC O alone waits for a third byte unless
    // final.
    if (s.size() == 2) {
      if (!final) return More();
    } else if (auto t = LetterKey(s[2])) {
      return Emit(3, KeyMsg::Of(*t));
    }
    // ESC + "O" + other: alt+O, then the rest on its own.
  }
  // ESC before another key means Alt was held.
  Step inner = One(s.substr(1), final);
  if (inner.needMore) return inner;
  // An ESC before the paste start marker is consumed together with the marker.
  if (inner.pasteStart) return Step{false, 1 + inner.used, std::nullopt, true};
  if (inner.msg) {
    // Only key messages get alt. Other messages, such as mouse reports, keep their own modifiers,
    // and the ESC is consumed with them.
    if (const KeyMsg* k = inner.msg->As<KeyMsg>()) {
      KeyMsg alt = *k;
      alt.alt = true;
      return Emit(1 + inner.used, alt);
    }
  }
  return Step{false, 1 + inner.used, std::move(inner.msg), false};
}

// s is never empty: Decode calls this only while pos < size, and Escape recurses only when s has
// more than one byte.
Step One(std::string_view s, bool final) {
  unsigned char c = s[0];
  if (c == 0x1b) return Escape(s, final);
  if (c < 0x20 || c == 0x7f) return Control(c);
  return Rune(s, final);
}

// Turns CR and CRLF into LF, so "a\r\nb\rc" becomes "a\nb\nc".
std::string NormalisePaste(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

// Decodes without final, so an unfinished tail stays in buf_.
void KeyDecoder::Feed(std::string_view bytes, std::vector<Msg>& out) {
  buf_.append(bytes);
  Decode(false, out);
}

// A paste ends only with its marker, so no timeout ever flushes one.
bool KeyDecoder::Pending() const {
  return !inPaste_ && !buf_.empty();
}

// While a paste is open this does nothing, so pasted bytes are never decoded as keys after a
// timeout.
void KeyDecoder::Flush(std::vector<Msg>& out) {
  if (inPaste_) return;
  Decode(true, out);
}

// pos advances over the consumed bytes, and buf_ is trimmed once at the end.
void KeyDecoder::Decode(bool final, std::vector<Msg>& out) {
  size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (inPaste_) {
      size_t end = rest.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep a tail that may be the start of the end marker.
        size_t keep = 0;
        // Keeps the longest tail (at most 5 bytes) that is a prefix of the end marker. A rest
        // ending "abc\x1b[20" keeps 4 bytes, so a marker split across reads is still found.
        for (size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k) {
          if (rest.substr(rest.size() - k) == kPasteEnd.substr(0, k)) {
            keep = k;
            break;
          }
        }
        paste_.append(rest.substr(0, rest.size() - keep));
        pos = buf_.size() - keep;
        break;
      }
      // The paste is sent only once its end marker arrives, and an empty paste sends nothing.
      paste_.append(rest.substr(0, end));
      std::string text = NormalisePaste(paste_);
      paste_.clear();
      inPaste_ = false;
      if (!text.empty()) out.push_back(KeyMsg::Paste(text));
      pos += end + kPasteEnd.size();
      continue;
    }
    Step st = One(rest, final);
    // The unused bytes stay in buf_ for the next Feed or Flush.
    if (st.needMore) break;
    if (st.msg) out.push_back(std::move(*st.msg));
    if (st.pasteStart) inPaste_ = true;
    // Unknown sequences use bytes without a message and are simply passed over.
    pos += st.used;
  }
  buf_.erase(0, pos);
}

}  // namespace corvale::tui
