#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cfg/config.h"
#include "cfg/instance.h"
#include "support/files.h"
#include "support/process.h"

namespace corvale::cfg {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(ConfigPath, SaveWithoutHomeWritesNothing) {
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EXPECT_FALSE(Save(Config{"h:1", "", ""}).ok());
  EXPECT_FALSE(Load().ok());
}

// ---- file text ----

TEST(ConfigEncode, ExactBytes) {
  EXPECT_EQ(Encode(Config{"1.2.3.4:7777", "", "gruvbox"}),
            "relay = \"1.2.3.4:7777\"\nsecret = \"\"\ntheme = \"gruvbox\"\n");
  EXPECT_EQ(Encode(Config{}), "relay = \"\"\nsecret = \"\"\ntheme = \"\"\n");
  EXPECT_EQ(
      Encode(Config{"h", std::string("q\"b\\t\tn\nr\rb\bf\f\x1b\x7f\x01\0z", 19), "caf\xC3\xA9"}),
      "relay = \"h\"\nsecret = \"q\\\"b\\\\t\\tn\\nr\\rb\\bf\\f\\u001b\\u007f\\u0001\\u0000z\"\n"
      "theme = \"caf\xC3\xA9\"\n");
}

TEST(ConfigEncode, RoundTripsAwkwardText) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  every_control.push_back('\x7f');
  const Config cases[] = {
      {"h:1", "quote\" back\\slash\ttab", "gruvbox"},
      {"[::1]:7777", every_control, ""},
      {"h\xC3\xA9:1", "\xE2\x80\xA2 \xF0\x9F\x98\x80 '", "Tokyo Night"},
      {"", "", ""},
  };
  for (const Config& c : cases) {
    auto back = Decode(Encode(c));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c);
  }
}

TEST(ConfigDecode, AcceptsAnyValidTomlWithTheKnownKeys) {
  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  const Case cases[] = {
      {"other_order", "theme = \"t\"\nsecret = \"s\"\nrelay = \"r:1\"\n", {"r:1", "s", "t"}},
      {"comments_and_spacing",
       "# saved\n  relay=\"r:1\"   # here\n\nsecret =\t\"s\"\n",
       {"r:1", "s", ""}},
      {"single_quotes", "relay = 'r:1'\nsecret = 'a\\b'\n", {"r:1", "a\\b", ""}},
      {"crlf", "relay = \"r:1\"\r\nsecret = \"s\"\r\n", {"r:1", "s", ""}},
      {"extra_key", "relay = \"r:1\"\nport = 7\n", {"r:1", "", ""}},
      {"table_ignored", "relay = \"r:1\"\n[other]\nrelay = 5\n", {"r:1", "", ""}},
      {"upper_case_key", "RELAY = \"r:1\"\nSecret = \"s\"\n", {"r:1", "s", ""}},
      {"exact_key_wins",
       "Relay = \"ci:1\"\nrelay = \"exact:1\"\nRELAY = \"ci:2\"\n",
       {"exact:1", "", ""}},
      {"empty_file", "", {}},
      {"missing_keys", "theme = \"gruvbox\"\n", {"", "", "gruvbox"}},
      {"non_ascii_in_strings_and_comments",
       "# caf\xC3\xA9 \xD1\x99\nrelay = \"\xD1\x99:1\"\nsecret = '''\xD1\x99\n'''\ntheme = "
       "\"\"\"a\"\"\"\"\"\n",
       {"\xD1\x99:1", "\xD1\x99\n", "a\"\""}},
      {"non_ascii_literal_strings_keep_backslashes_and_quotes",
       "relay = 'h\\\"\xE3\x80\x81:1'\nsecret = '''\n\xF0\x9F\x98\x80\\n\"'''''\ntheme = "
       "\"\\\\\xC3\xA9\\t\"\n",
       {"h\\\"\xE3\x80\x81:1", "\xF0\x9F\x98\x80\\n\"''", "\\\xC3\xA9\t"}},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ConfigDecode, RefusesNonStringValuesAndBrokenToml) {
  const char* cases[] = {
      "relay = 5\n",
      "relay = \"r:1\"\nsecret = true\n",
      "THEME = [\"a\"]\n",
      "relay = { host = \"h\" }\n",
      "relay = \"unterminated\n",
      "relay = \"r:1\"\nrelay = \"again\"\n",
      "= \"x\"\n",
      "relay = \"bad \xFF utf8\"\n",
      "relay = \"ctl \x01\"\n",
      // Non-ASCII outside strings and comments is never valid TOML.
      "RE\xD1\x99"
      "c = 1\n",
      "relay = \"r:1\"\xC2\xA0\n",
      "theme = \"\"\"a\"\"\"\"\"\xD1\x99\n",
  };
  for (const char* text : cases) {
    auto got = Decode(text);
    EXPECT_FALSE(got.ok()) << text;
  }
  // Malformed documents with non-ASCII text that once drove the TOML reader
  // into undefined behaviour (found by fuzzing).
  const std::string found[] = {
      "# c\nRE\xD1\x99"
      "c\nRELA1 =SRSSSSSS 1LA1 = 1\n",
      std::string("ray =7relax5=''''\xEF\xBB\xBB'\n\0 .04444+\xEF\xBB\xBF"
                  "3b`\\",
                  38),
      "relay = 7x\"\xE3\x80\x81\"\n",
  };
  for (const std::string& text : found) EXPECT_FALSE(Decode(text).ok()) << text;
  auto err = Decode("secret = \"s\"\n\nrelay = 5\n");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().text().find("line 3"), std::string::npos) << err.error().text();
}

// ---- saved tunnels ----

const Config kWithTunnels{"r:1",
                          "s",
                          "gruvbox",
                          "",
                          {{"tcp", "127.0.0.1:25565", 31000, "Minecraft", ""},
                           {"udp", "[::1]:2456", 0, "", "v2"},
                           {"tcp", "nas.local:22", 2222, "qu\"o\\te\n\x1b[31m caf\xC3\xA9", "v1"}}};

TEST(ConfigTunnels, EncodedAfterTheKeysAndReadBack) {
  const std::string text = Encode(Config{"r:1", "", "", "", {{"udp", "h:1", 7, "", "v1"}}});
  EXPECT_EQ(text,
            "relay = \"r:1\"\nsecret = \"\"\ntheme = \"\"\n"
            "\n[[tunnels]]\nproto = \"udp\"\nlocal = \"h:1\"\nport = 7\nproxy = \"v1\"\n");
  auto back = Decode(Encode(kWithTunnels));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, kWithTunnels);
  // A label with broken UTF-8 must not make the file (and the relay in it) unreadable.
  Config broken{"r:1", "s", "", "", {{"tcp", "h:1", 1, "a\xFF\xC3", ""}}};
  back = Decode(Encode(broken));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Relay, "r:1");
  ASSERT_EQ(back->Tunnels.size(), 1u);
  EXPECT_EQ(back->Tunnels[0].Label, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Files as the version before saved tunnels wrote them load unchanged and
// are written back byte for byte.
TEST(ConfigTunnels, FilesWithoutTunnelsKeepTheirBytes) {
  const std::string files[] = {
      "relay = \"1.2.3.4:7777\"\nsecret = \"\"\ntheme = \"gruvbox\"\n",
      "relay = \"h:1\"\nsecret = \"q\\\"\\\\\\t\\u001b\"\ntheme = \"caf\xC3\xA9\"\n",
      "relay = \"h:1\"\nsecret = \"s\"\ntheme = \"\"\n"
      "relay_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"\n",
  };
  for (const std::string& text : files) {
    auto got = Decode(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_TRUE(got->Tunnels.empty());
    EXPECT_EQ(Encode(*got), text);
  }
}

// A damaged entry is skipped, the others and the relay are kept.
TEST(ConfigTunnels, BadEntriesAreSkipped) {
  const std::string head = "relay = \"r:1\"\nsecret = \"s\"\n";
  const std::string good = "[[tunnels]]\nproto = \"tcp\"\nlocal = \"h:1\"\nport = 5\n";
  struct Case {
    const char* name;
    std::string entry;
  } cases[] = {
      {"unknown_proto", "[[tunnels]]\nproto = \"sctp\"\nlocal = \"h:1\"\n"},
      {"no_local", "[[tunnels]]\nproto = \"tcp\"\n"},
      {"port_too_big", "[[tunnels]]\nproto = \"tcp\"\nlocal = \"h:1\"\nport = 65536\n"},
      {"port_negative", "[[tunnels]]\nproto = \"tcp\"\nlocal = \"h:1\"\nport = -1\n"},
      {"port_as_text", "[[tunnels]]\nproto = \"tcp\"\nlocal = \"h:1\"\nport = \"5\"\n"},
      {"label_not_text", "[[tunnels]]\nproto = \"tcp\"\nlocal = \"h:1\"\nlabel = 3\n"},
      {"unknown_proxy", "[[tunnels]]\nproto = \"tcp\"\nlocal = \"h:1\"\nproxy = \"v3\"\n"},
  };
  for (const Case& c : cases) {
    auto got = Decode(head + good + c.entry + good);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->Relay, "r:1") << c.name;
    EXPECT_EQ(got->Tunnels, (std::vector<SavedTunnel>(2, {"tcp", "h:1", 5, "", ""}))) << c.name;
  }
  // Not a list of tables at all: no tunnels, the relay stays.
  for (const char* text : {"tunnels = 3\n", "tunnels = [1, \"x\"]\n", "[tunnels]\nproto = 1\n"}) {
    auto got = Decode(head + text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_EQ(got->Secret, "s");
    EXPECT_TRUE(got->Tunnels.empty()) << text;
  }
}

// ---- Save and Load on disk ----

class ConfigFiles : public ::testing::Test {
 protected:
  TempDir dir;
  EnvVar xdg{"XDG_CONFIG_HOME", dir / "xdg"};
  Umask mask{022};
  std::string file = dir / "xdg/corvale-lite/config.toml";
};

TEST_F(ConfigFiles, SaveCreatesOwnerOnlyTreeAndLoadReadsItBack) {
  ASSERT_TRUE(Save(Config{"1.2.3.4:7777", "", "gruvbox"}).ok());
  EXPECT_EQ(ReadAll(file), "relay = \"1.2.3.4:7777\"\nsecret = \"\"\ntheme = \"gruvbox\"\n");
  EXPECT_EQ(ModeOf(dir / "xdg"), 0700u);
  EXPECT_EQ(ModeOf(dir / "xdg/corvale-lite"), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  auto back = Load();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, (Config{"1.2.3.4:7777", "", "gruvbox"}));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir / "xdg/corvale-lite"), fs::directory_iterator()), 1);
}

// Windows editors start the file with a byte-order mark; only one leading
// mark is skipped, anywhere else it stays an error.
TEST_F(ConfigFiles, LeadingByteOrderMarkIsSkipped) {
  ASSERT_TRUE(Save(Config{"h:1", "", ""}).ok());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "\xEF\xBB\xBFrelay = \"1.2.3.4:7777\"\nsecret = \"s\"\n";
  auto got = LoadFrom(file);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (Config{"1.2.3.4:7777", "s", ""}));
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "\xEF\xBB\xBF\xEF\xBB\xBFrelay = \"1.2.3.4:7777\"\n";
  EXPECT_FALSE(LoadFrom(file).ok());
}

// The instance id lives in its own file, so config.toml keeps its bytes.
TEST_F(ConfigFiles, InstanceIdIsMadeOnceBesideTheConfig) {
  ASSERT_TRUE(Save(Config{"h:1", "s", ""}).ok());
  const std::string before = ReadAll(file);
  auto first = InstanceId();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ModeOf(dir / "xdg/corvale-lite/instance-id"), 0600u);
  auto again = InstanceId();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(ReadAll(file), before);
  // A damaged file gets a fresh id rather than stopping the agent.
  std::ofstream(dir / "xdg/corvale-lite/instance-id", std::ios::trunc) << "garbage\n";
  auto fresh = InstanceId();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ(*InstanceId(), *fresh);
}

// A reader that knows only relay, secret and theme, written apart from ours
// (Python's own TOML reader): it ignores the tunnels and reads the three keys.
TEST_F(ConfigFiles, AReaderOfTheThreeKeysIgnoresTheTunnels) {
  ASSERT_TRUE(Save(kWithTunnels).ok());
  const std::string reader = R"(
import sys, tomllib
doc = tomllib.load(open(sys.argv[1], "rb"))
out = []
for key in ("relay", "secret", "theme"):
    hits = [k for k in doc if k == key] or [k for k in doc if k.lower() == key]
    value = doc[hits[0]] if hits else ""
    if not isinstance(value, str): sys.exit(1)
    out.append(value)
print("|".join(out))
)";
  auto got = testing::RunCapture({"/usr/bin/python3", "-c", reader, file});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "r:1|s|gruvbox\n");
}

}  // namespace
}  // namespace corvale::cfg
