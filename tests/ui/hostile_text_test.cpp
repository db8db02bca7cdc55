// Text from outside the program (the relay's fields and reasons, log lines,
// the config's relay, pasted input) through every place a screen shows it:
// it is shown, visibly marked where it held controls, and never reaches the
// terminal as an escape sequence, a control or broken UTF-8.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/text.h"
#include "ui_test_util.h"

namespace corvale::ui {
namespace {

using namespace testing;

// Each starts with "SEEN", so a test can see that the text was drawn at all
// (a narrow cell may cut its end).
struct Hostile {
  const char* name;
  std::string text;
};
const Hostile kHostile[] = {
    {"title OSC 0", "SEEN\x1b]0;pwned\a"},
    {"title OSC 2", "SEEN\x1b]2;pwned\x1b\\"},
    {"clipboard OSC 52", "SEEN\x1b]52;c;eA==\a"},
    {"blink and colour SGR", "SEEN\x1b[5;31m"},
    {"clear screen", "SEEN\x1b[2J\x1b[H"},
    {"C1 CSI and OSC",
     "SEEN\xc2\x9b"
     "2J\xc2\x9d"
     "0;x\xc2\x9c"},
    {"broken UTF-8", "SEEN\xff\x9b\xc3"},
    {"BEL, CR, BS", "SEEN\a\r\b"},
};

// The escape sequences a frame contains.
std::multiset<std::string> Escapes(std::string_view frame) {
  std::multiset<std::string> out;
  ForEachPiece(frame, [&](const TextPiece& p) {
    if (p.escape) out.insert(std::string(p.bytes));
  });
  return out;
}

// What a frame must never contain, whatever it shows: a control other than
// the line feed outside our own escape sequences, a C1 control, or an
// invalid byte. Empty when clean, else what was found.
std::string Unsafe(std::string_view frame) {
  std::string found;
  ForEachPiece(frame, [&](const TextPiece& p) {
    if (p.escape || !found.empty()) return;
    const DecodedRune d = DecodeRune(p.bytes);
    if (!d.valid)
      found = "invalid byte " + Quote(p.bytes);
    else if ((p.rune < 0x20 && p.rune != '\n') || (p.rune >= 0x7f && p.rune <= 0x9f))
      found = "control " + Quote(p.bytes);
  });
  return found;
}

// One place where outside text is shown: puts `text` there and draws.
struct Place {
  const char* name;
  std::function<std::string(const std::string& text)> draw;
};

client::Snapshot Base() {
  client::Snapshot s;
  s.Status = client::StatusConnected;
  s.RelayAddr = "relay.example.org:7777";
  s.RelayHost = "relay.example.org";
  s.Logs = {"12:00:00 connected"};
  client::Tunnel t;
  t.Tid = 1;
  t.Proto = "Tcp";
  t.PublicPort = 40000;
  t.LocalAddr = "127.0.0.1:25565";
  t.State = client::TunnelOpen;
  t.Bound = "relay.example.org:40000";
  t.Slug = "ok";
  s.Tunnels.push_back(t);
  return s;
}

// The snapshot arrives as the program takes it: through the client handle
// on a tick.
std::string DrawMain(client::Snapshot snap) {
  auto rec = std::make_shared<Recorder>();
  App m = OnMain(rec);
  m.width = 200;
  m.height = 60;
  rec->snap = std::move(snap);
  m = m.Update(tui::Msg(tickMsg{})).first;
  return m.View();
}

std::string DrawPasted(App m, const std::string& text) {
  m.width = 100;
  m.height = 30;
  return m.Update(tui::Msg(tui::KeyMsg::Paste(text))).first.View();
}

const Place kPlaces[] = {
    {"header relay address",
     [](const std::string& t) {
       auto s = Base();
       s.RelayAddr = t;
       return DrawMain(s);
     }},
    {"header status reason",
     [](const std::string& t) {
       auto s = Base();
       s.Status = client::StatusDenied;
       s.StatusMsg = t;
       return DrawMain(s);
     }},
    {"row label",
     [](const std::string& t) {
       auto s = Base();
       s.Tunnels[0].Slug = t;
       return DrawMain(s);
     }},
    {"row relay host",
     [](const std::string& t) {
       auto s = Base();
       s.RelayHost = t;
       return DrawMain(s);
     }},
    {"row refusal",
     [](const std::string& t) {
       auto s = Base();
       s.Tunnels[0].State = client::TunnelFailed;
       s.Tunnels[0].Error = t;
       return DrawMain(s);
     }},
    {"row local address",
     [](const std::string& t) {
       auto s = Base();
       s.Tunnels[0].LocalAddr = t;
       return DrawMain(s);
     }},
    {"row dial failure",
     [](const std::string& t) {
       auto s = Base();
       s.Tunnels[0].DialError = t;
       return DrawMain(s);
     }},
    {"log line",
     [](const std::string& t) {
       auto s = Base();
       s.Logs.push_back("12:00:01 conn 1 from " + t);
       return DrawMain(s);
     }},
    {"setup echo",
     [](const std::string& t) {
       App m = New();
       m.screen = screenSetup;
       return DrawPasted(m, t);
     }},
    {"setup error",
     [](const std::string& t) {
       App m = New();
       m.screen = screenSetup;
       m.setup.err = "bad join string: " + t;
       m.width = 100;
       m.height = 30;
       return m.View();
     }},
    {"form echo",
     [](const std::string& t) {
       App m = OnMain(std::make_shared<Recorder>());
       m.modal = modalCustom;
       m.add.field = addLocalHost;
       m.add.localHost.clear();
       return DrawPasted(m, t);
     }},
};

TEST(HostileText, NeverReachesTheTerminalRaw) {
  for (const Place& place : kPlaces) {
    // Our own styling around the place, drawn with harmless text.
    const std::multiset<std::string> ours = Escapes(place.draw("SEEN"));
    for (const Hostile& h : kHostile) {
      SCOPED_TRACE(std::string(place.name) + " / " + h.name);
      const std::string frame = place.draw(h.text);
      EXPECT_EQ(Unsafe(frame), "");
      // No sequence beyond those the harmless text gets: nothing of the
      // outside text is drawn as an attribute, a title, a clipboard write or
      // a clear.
      for (const std::string& e : Escapes(frame))
        EXPECT_TRUE(ours.contains(e)) << "escape from outside: " << Quote(e);
      const std::string plain = Plain(frame);
      EXPECT_NE(plain.find("SEEN"), std::string::npos) << plain;
      EXPECT_NE(plain.find("\xEF\xBF\xBD"), std::string::npos) << "no visible mark\n" << plain;
    }
  }
}

}  // namespace
}  // namespace corvale::ui
