/*
 * Table-driven tests for KeyDecoder, which turns raw terminal bytes into key and mouse messages,
 * compared through the text names Describe gives them. Each case feeds its chunks as separate
 * reads and may then call Flush, as happens when the wait after ESC expires. A second test rejoins
 * every case and splits it at every byte position to show read boundaries never change the result.
 * The remaining tests cover Pending, the fields of decoded keys, and the round trip between
 * KeyFromName and name().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/decoder.h"
#include "tui/key.h"

namespace corvale::tui {
namespace {

// Keys are shown by name(). Mouse events become "mouse button action x,y" with modifier words
// appended. The two arrays are indexed by the enums' integer values, so their order must follow
// the enums'. Any other message shows as "?".
std::string Describe(const Msg& m) {
  if (auto* k = m.As<KeyMsg>()) return k->name();
  if (auto* mm = m.As<MouseMsg>()) {
    static const char* buttons[] = {"none",      "left",      "middle",     "right", "wheelup",
                                    "wheeldown", "wheelleft", "wheelright", "back",  "fwd"};
    static const char* actions[] = {"press", "release", "motion"};
    std::string s = "mouse " + std::string(buttons[static_cast<int>(mm->button)]) + " " +
                    actions[static_cast<int>(mm->action)] + " " + std::to_string(mm->x) + "," +
                    std::to_string(mm->y);
    if (mm->shift) s += " shift";
    if (mm->alt) s += " alt";
    if (mm->ctrl) s += " ctrl";
    return s;
  }
  return "?";
}

// Feeds each chunk in turn, then flushes (as after the ESC wait) if asked.
std::vector<std::string> Decode(const std::vector<std::string>& chunks, bool flush) {
  // One decoder serves all chunks, so an incomplete sequence at the end of one Feed is completed
  // by the next.
  KeyDecoder d;
  std::vector<Msg> msgs;
  for (const auto& c : chunks) d.Feed(c, msgs);
  if (flush) d.Flush(msgs);
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(Describe(m));
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> chunks;
  bool flush;
  std::vector<std::string> want;
};

class DecoderTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderTable, DecodesToNames) {
  const Case& c = GetParam();
  EXPECT_EQ(Decode(c.chunks, c.flush), c.want) << c.what;
}

// Worked examples for the cases below: SGR mouse coordinates are 1-based, so 10;5 becomes 9,4.
// Button 34 is right (2) plus motion (32), and 81 is wheel down (65) plus ctrl (16). In X10 each
// byte is offset by 32, so "!" is column 1, which becomes 0. Modifier parameters 2, 3, 5 and 6
// mean shift, alt, ctrl and ctrl+shift. A paste turns CR and CRLF into "\n", keeps escapes inside
// as literal text, and is named in brackets.
const Case kCases[] = {
    // Printable characters, one key each.
    {"letters", {"aQz"}, false, {"a", "Q", "z"}},
    {"digits and punctuation", {"7[~"}, false, {"7", "[", "~"}},
    {"space", {" "}, false, {" "}},
    {"utf8 two, three and four bytes", {"é中😀"}, false, {"é", "中", "😀"}},
    {"utf8 split across reads", {"\xe4", "\xb8", "\xad"}, false, {"中"}},
    {"invalid utf8 byte skipped",
     {"a\xff"
      "b"},
     false,
     {"a", "b"}},
    {"cut utf8 dropped on flush", {"\xe4\xb8"}, true, {}},
    {"overlong and surrogate forms skipped", {"\xc0\xaf", "a\xed\xa0\x80", "b"}, false, {"a", "b"}},
    // Control keys.
    {"enter as CR and LF", {"\r\n"}, false, {"enter", "enter"}},
    {"tab", {"\t"}, false, {"tab"}},
    {"backspace DEL and BS", {"\x7f\x08"}, false, {"backspace", "backspace"}},
    {"ctrl letters", {"\x01\x03\x15\x1a"}, false, {"ctrl+a", "ctrl+c", "ctrl+u", "ctrl+z"}},
    {"other controls",
     {std::string("\0\x1c\x1d\x1e\x1f", 5)},
     false,
     {"ctrl+@", "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"}},
    // CSI and SS3 keys.
    {"arrows CSI", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, false, {"up", "down", "right", "left"}},
    {"arrows SS3", {"\x1bOA\x1bOB\x1bOC\x1bOD"}, false, {"up", "down", "right", "left"}},
    {"shift+tab", {"\x1b[Z"}, false, {"shift+tab"}},
    {"delete insert pages",
     {"\x1b[3~\x1b[2~\x1b[5~\x1b[6~"},
     false,
     {"delete", "insert", "pgup", "pgdown"}},
    {"home end in all forms",
     {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF"},
     false,
     {"home", "end", "home", "end", "home", "end", "home", "end"}},
    {"function keys",
     {"\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[24~"},
     false,
     {"f1", "f4", "f5", "f6", "f10", "f12"}},
    {"modified arrows",
     {"\x1b[1;5A\x1b[1;2D\x1b[1;6C\x1b[1;3B"},
     false,
     {"ctrl+up", "shift+left", "ctrl+shift+right", "alt+down"}},
    {"modified delete", {"\x1b[3;5~"}, false, {"ctrl+delete"}},
    {"sequence split across reads", {"\x1b", "[", "1;5", "A"}, false, {"ctrl+up"}},
    {"unknown CSI and focus reports ignored", {"\x1b[99~\x1b[I\x1b[O\x1b[?1;2cx"}, false, {"x"}},
    // ESC: alone, as Alt prefix.
    {"lone esc waits", {"\x1b"}, false, {}},
    {"lone esc after wait", {"\x1b"}, true, {"esc"}},
    {"esc esc after wait", {"\x1b\x1b"}, true, {"alt+esc"}},
    {"alt letter",
     {"\x1b"
      "a"},
     false,
     {"alt+a"}},
    {"alt letter split", {"\x1b", "q"}, false, {"alt+q"}},
    {"alt space and utf8", {"\x1b \x1b\xc3\xa9"}, false, {"alt+ ", "alt+é"}},
    {"alt enter and ctrl", {"\x1b\r\x1b\x01"}, false, {"alt+enter", "alt+ctrl+a"}},
    {"alt arrow ESC-prefixed", {"\x1b\x1b[A"}, false, {"alt+up"}},
    {"esc then [ after wait is alt+[", {"\x1b["}, true, {"alt+["}},
    {"esc then O after wait is alt+O", {"\x1bO"}, true, {"alt+O"}},
    {"unfinished CSI after wait", {"\x1b[1;"}, true, {"alt+[", "1", ";"}},
    {"run of escs", {"\x1b\x1b\x1b"}, true, {"esc", "alt+esc"}},
    // Bracketed paste.
    {"paste", {"\x1b[200~hello world\x1b[201~"}, false, {"[hello world]"}},
    {"paste with escapes and newlines",
     {"\x1b[200~a\r\nb\x1b[Ac\rd\x1b[201~"},
     false,
     {"[a\nb\x1b[Ac\nd]"}},
    {"paste split inside markers",
     {"\x1b[20", "0~ab", "c\x1b[2", "01", "~x"},
     false,
     {"[abc]", "x"}},
    {"unfinished paste is not flushed", {"\x1b[200~abc"}, true, {}},
    {"empty paste delivers nothing", {"\x1b[200~\x1b[201~"}, false, {}},
    {"keys around a paste", {"a\x1b[200~b\x1b[201~c"}, false, {"a", "[b]", "c"}},
    // Mouse (SGR and X10).
    {"sgr press release",
     {"\x1b[<0;10;5M\x1b[<0;10;5m"},
     false,
     {"mouse left press 9,4", "mouse left release 9,4"}},
    {"sgr right with motion", {"\x1b[<34;3;4M"}, false, {"mouse right motion 2,3"}},
    {"sgr wheel with ctrl",
     {"\x1b[<64;1;1M\x1b[<81;2;2M"},
     false,
     {"mouse wheelup press 0,0", "mouse wheeldown press 1,1 ctrl"}},
    {"sgr split", {"\x1b[<0;1", "00;2", "00M"}, false, {"mouse left press 99,199"}},
    {"x10 mouse", {"\x1b[M !!"}, false, {"mouse left press 0,0"}},
};

INSTANTIATE_TEST_SUITE_P(Keys, DecoderTable, ::testing::ValuesIn(kCases));

// However the input is cut into reads, the messages are the same.
TEST(KeyDecoder, EverySplitPointDecodesAlike) {
  std::vector<std::string> inputs;
  for (const Case& c : kCases) {
    std::string all;
    for (const auto& chunk : c.chunks) all += chunk;
    inputs.push_back(all);
  }
  // Eighty digits exceed what the decoder takes as one sequence. Only agreement between split and
  // whole input is checked, not a particular result.
  inputs.push_back("\x1b[" + std::string(80, '1') + "A");  // too long to be a sequence
  inputs.push_back("\x1b\x1b\x1b[A\x1b\x1bOPx");
  for (const std::string& in : inputs) {
    std::vector<std::string> whole = Decode({in}, true);
    // Each split point from 1 to size-1 gives two reads, and both decodings are flushed, so held
    // bytes are counted too.
    for (size_t i = 1; i < in.size(); ++i) {
      EXPECT_EQ(Decode({in.substr(0, i), in.substr(i)}, true), whole)
          << "split at " << i << " of " << in;
    }
  }
}

// Pending is true only while bytes like ESC or ESC[ could still become a longer sequence, which is
// what the ESC timeout waits on. An unfinished paste is not pending, so a Flush on timeout will
// not cut it. That is why only the up key has been emitted so far.
TEST(KeyDecoder, PendingOnlyWhileASequenceCanStillGrow) {
  KeyDecoder d;
  std::vector<Msg> out;
  d.Feed("\x1b", out);
  EXPECT_TRUE(d.Pending());
  d.Feed("[", out);
  EXPECT_TRUE(d.Pending());
  d.Feed("A", out);
  EXPECT_FALSE(d.Pending());
  d.Feed("\x1b[200~partial", out);
  EXPECT_FALSE(d.Pending()) << "a paste in progress must not be cut by the esc timeout";
  EXPECT_EQ(out.size(), 1u);
}

TEST(KeyDecoder, FieldsOfDecodedKeys) {
  struct Row {
    std::string bytes;
    KeyMsg want;
  };
  // The expected values are built with the same constructors the decoder is compared against, with
  // the alt and ctrl flags set afterwards on copies.
  KeyMsg altA = KeyMsg::Char("a");
  altA.alt = true;
  KeyMsg ctrlUp = KeyMsg::Of(KeyType::Up);
  ctrlUp.ctrl = true;
  const Row rows[] = {
      {"\x03", KeyMsg::Of(KeyType::CtrlC)},
      {" ", KeyMsg{KeyType::Space, " ", false, false, false, false}},
      {"\x1b"
       "a",
       altA},
      {"\x1b[200~x y\x1b[201~", KeyMsg{KeyType::Runes, "x y", false, true, false, false}},
      {"\r", KeyMsg::Of(KeyType::Enter)},
      {"\x1b[1;5A", ctrlUp},
  };
  for (const auto& r : rows) {
    KeyDecoder d;
    std::vector<Msg> out;
    d.Feed(r.bytes, out);
    ASSERT_EQ(out.size(), 1u) << r.bytes;
    const KeyMsg* k = out[0].As<KeyMsg>();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(*k, r.want) << r.bytes;
  }
}

// Ctrl+C is told apart by its type and carries no characters, so a binding can test the type
// instead of the name.
TEST(KeyDecoder, CtrlCIsRecognisableByType) {
  KeyDecoder d;
  std::vector<Msg> out;
  d.Feed("\x03", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].As<KeyMsg>()->type, KeyType::CtrlC);
  EXPECT_FALSE(out[0].As<KeyMsg>()->HasRunes());
}

// Only typed characters, space and pastes carry characters; control keys such as tab and ctrl+u do
// not.
TEST(KeyNames, CarriesCharactersOnlyForTypedAndPasted) {
  EXPECT_TRUE(KeyMsg::Char("x").HasRunes());
  EXPECT_TRUE(KeyMsg::Of(KeyType::Space).HasRunes());
  EXPECT_TRUE(KeyMsg::Paste("p").HasRunes());
  EXPECT_FALSE(KeyMsg::Of(KeyType::Tab).HasRunes());
  EXPECT_FALSE(KeyMsg::Of(KeyType::CtrlU).HasRunes());
}

// Each name parsed by KeyFromName must print back unchanged through name(). This includes "[pasted
// text]", which parses as a paste, and "alt+ " with its space.
TEST(KeyNames, FromNameRoundTrips) {
  const char* names[] = {
      "a",    "中",    " ",         "enter",         "esc",           "tab",    "shift+tab", "up",
      "down", "left",  "right",     "delete",        "backspace",     "ctrl+u", "ctrl+c",    "f1",
      "home", "alt+a", "alt+enter", "[pasted text]", "ctrl+shift+up", "alt+ "};
  for (const char* n : names) {
    auto k = KeyFromName(n);
    ASSERT_TRUE(k.has_value()) << n;
    EXPECT_EQ(k->name(), n);
  }
  EXPECT_EQ(KeyFromName("ctrl+c")->type, KeyType::CtrlC);
  EXPECT_TRUE(KeyFromName("[x]")->paste);
  EXPECT_FALSE(KeyFromName("nonsense").has_value());
  EXPECT_FALSE(KeyFromName("").has_value());
}

TEST(KeyNames, PasteNeverMatchesABinding) {
  // A paste of "q" is named "[q]", and alt+q is "alt+q": neither is "q".
  EXPECT_EQ(KeyMsg::Paste("q").name(), "[q]");
  // A character key with alt set is named "alt+q", so a binding for plain "q" never sees it.
  KeyMsg k = KeyMsg::Char("q");
  k.alt = true;
  EXPECT_EQ(k.name(), "alt+q");
}

}  // namespace
}  // namespace corvale::tui
