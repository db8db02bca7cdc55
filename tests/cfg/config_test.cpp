#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cfg/config.h"

namespace corvale::cfg {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cfgtest.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- Path ----

TEST(ConfigPath, FollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/corvale-lite/config.toml"},
      {"", "/home/u", "/home/u/.config/corvale-lite/config.toml"},
      {std::nullopt, "/home/u/", "/home/u/.config/corvale-lite/config.toml"},
      {"relative/dir", "/home/u", "relative/dir/corvale-lite/config.toml"},
      {"/x//y/./z/../cfg/", "/home/u", "/x/y/cfg/corvale-lite/config.toml"},
      {"./a/../../b", "/home/u", "../b/corvale-lite/config.toml"},
      {"/..", "/home/u", "/corvale-lite/config.toml"},
      {"", std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto p = Path();
    if (c.want.empty()) {
      EXPECT_FALSE(p.ok()) << *p;
    } else {
      ASSERT_TRUE(p.ok()) << p.error().text();
      EXPECT_EQ(*p, c.want);
    }
  }
}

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

TEST_F(ConfigFiles, OwnerOnlyEvenWithAnOpenUmask) {
  Umask open_mask{0};
  ASSERT_TRUE(Save(Config{"h:1", "", ""}).ok());
  EXPECT_EQ(ModeOf(dir / "xdg/corvale-lite"), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(ConfigFiles, ExistingDirectoryAndFileKeepTheirModes) {
  fs::create_directories(dir / "xdg/corvale-lite");
  ::chmod((dir / "xdg/corvale-lite").c_str(), 0755);
  WriteText(file, "relay = \"old:1\"\n");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(Save(Config{"new:1", "s", ""}).ok());
  EXPECT_EQ(ModeOf(dir / "xdg/corvale-lite"), 0755u);
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_EQ(Load()->Relay, "new:1");
}

TEST_F(ConfigFiles, SavingOverALongerFileLeavesNoTrace) {
  fs::create_directories(dir / "xdg/corvale-lite");
  WriteText(file, "relay = \"a-very-long-relay-name.example.org:7777\"\nsecret = \"" +
                      std::string(500, 'x') + "\"\ntheme = \"gruvbox\"\n# trailing comment\n");
  ASSERT_TRUE(Save(Config{"h:1", "", ""}).ok());
  EXPECT_EQ(ReadAll(file), "relay = \"h:1\"\nsecret = \"\"\ntheme = \"\"\n");
}

TEST_F(ConfigFiles, CrashBeforeRenameLeavesTheOldFileWhole) {
  fs::create_directories(dir / "xdg/corvale-lite");
  const std::string old_text = "relay = \"old:1\"\nsecret = \"keep\"\ntheme = \"gruvbox\"\n";
  WriteText(file, old_text);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies with the new text written but not yet in place.
    (void)SaveTo(file, Config{"new:1", "", ""}, [] { ::_exit(0); });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(file), old_text);
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Secret, "keep");
}

TEST_F(ConfigFiles, FailedReplaceLeavesOldFileAndNoTemporary) {
  fs::create_directories(dir / "xdg/corvale-lite");
  WriteText(file, "relay = \"old:1\"\n");
  // Swap the target for a non-empty directory just before the rename.
  Status s = SaveTo(file, Config{"new:1", "", ""}, [&] {
    fs::rename(file, dir / "moved");
    fs::create_directories(file + "/inside");
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadAll(dir / "moved"), "relay = \"old:1\"\n");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir / "xdg/corvale-lite"), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, SymbolicLinkIsKeptAndItsTargetReplaced) {
  fs::create_directories(dir / "xdg/corvale-lite");
  fs::create_directories(dir / "dotfiles");
  WriteText(dir / "dotfiles/config.toml", "relay = \"old:1\"\n");
  fs::create_symlink(dir / "dotfiles/config.toml", file);
  ASSERT_TRUE(Save(Config{"new:1", "", ""}).ok());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(ReadAll(dir / "dotfiles/config.toml"),
            "relay = \"new:1\"\nsecret = \"\"\ntheme = \"\"\n");
}

TEST_F(ConfigFiles, HostileOrMissingFilesLoadAsErrors) {
  auto missing = Load();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos)
      << missing.error().text();

  fs::create_directories(dir / "xdg/corvale-lite");
  // A directory in the file's place: Load fails, Save fails, nothing hangs.
  fs::create_directories(file);
  EXPECT_FALSE(Load().ok());
  EXPECT_FALSE(Save(Config{"h:1", "", ""}).ok());
  fs::remove(file);

  // A FIFO must not block the start.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(Load().ok());
  fs::remove(file);

  // Far larger than anything we write.
  WriteText(file, "relay = \"h:1\"\n# " + std::string(1 << 20, 'x') + "\n");
  EXPECT_FALSE(Load().ok());

  WriteText(file, "relay = 5\n");
  EXPECT_FALSE(Load().ok());
}

TEST_F(ConfigFiles, UnwritableFolderFailsWithoutTouchingTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_TRUE(Save(Config{"old:1", "", ""}).ok());
  ::chmod((dir / "xdg/corvale-lite").c_str(), 0500);
  EXPECT_FALSE(Save(Config{"new:1", "", ""}).ok());
  ::chmod((dir / "xdg/corvale-lite").c_str(), 0700);
  EXPECT_EQ(Load()->Relay, "old:1");
}

}  // namespace
}  // namespace corvale::cfg
