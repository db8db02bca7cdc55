#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "relay/secret_store.h"
#include "support/files.h"

namespace corvale::relay {
namespace {

namespace fs = std::filesystem;

using testing::ReadAll;

class SecretStore : public ::testing::Test {
 protected:
  static mode_t mode(const fs::path& p) { return testing::ModeOf(p.string()); }
  testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(SecretStore, CreatesOnceWithPrivateModesThenKeeps) {
  ::umask(022);
  fs::path file = dir_ / "a" / "corvale-lite" / "relay.toml";
  auto first = LoadOrCreateSecret(file.string());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(file.parent_path()), 0700u);
  EXPECT_EQ(mode(dir_ / "a"), 0700u);

  const std::string text = ReadAll(file.string());
  EXPECT_EQ(text, "secret = \"" + *first + "\"\n");

  // A relay killed while creating the file left a copy of a secret (this
  // release's name, and an earlier one's); a hand-made file is readable to all.
  std::ofstream(file.parent_path() / ".relay.toml.AbC123") << "secret = \"x\"\n";
  std::ofstream(file.parent_path() / "relay.toml.tmp-77") << "secret = \"y\"\n";
  ::chmod(file.c_str(), 0644);
  auto again = LoadOrCreateSecret(file.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(mode(file), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SecretStore, SecretsDiffer) {
  EXPECT_NE(GenerateSecret(), GenerateSecret());
}

TEST_F(SecretStore, ReadsAnyValidTomlAndRefusesUnusableFiles) {
  fs::create_directories(dir_);
  struct Case {
    std::string text;
    bool ok;
    std::string secret;
  } cases[] = {
      {"# kept by hand\nsecret = 'lit'\nother = 1\n", true, "lit"},
      {"secret = \"\"\n", false, ""},
      {"secret = 5\n", false, ""},
      {"other = \"x\"\n", false, ""},
      {"secret = \"unterminated\n", false, ""},
      // The TOML reader sees only ASCII, as for the agent's config.
      {"# caf\xC3\xA9\nsecret = 'caf\xC3\xA9'\n", true, "caf\xC3\xA9"},
      {"secret = 'x'\nRE\xD1\x99 = 1\n", false, ""},
      {"secret = 'x'\n#" + std::string(64 * 1024, 'x') + "\n", false, ""},
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / "relay.toml";
    std::ofstream(file, std::ios::trunc) << c.text;
    auto s = LoadOrCreateSecret(file.string());
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*s, c.secret);
    }
    if (!c.ok) {
      EXPECT_NE(s.error().text().find(file.string()), std::string::npos) << s.error().text();
      // An unusable file is left as it was, never replaced by a new secret.
      EXPECT_EQ(ReadAll(file.string()), c.text);
    }
  }
}

// The key joins the secret in one file: added to what is there, kept across
// starts, and never silently replaced when it is unusable.
TEST_F(SecretStore, KeyIsAddedToTheFileAndKept) {
  fs::create_directories(dir_);
  fs::path file = dir_ / "relay.toml";
  auto secret = LoadOrCreateSecret(file.string());
  ASSERT_TRUE(secret.ok());
  auto key = LoadOrCreateKey(file.string());
  ASSERT_TRUE(key.ok()) << key.error().text();
  auto again = LoadOrCreateKey(file.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(*LoadOrCreateSecret(file.string()), *secret);
  const std::string text = ReadAll(file.string());
  EXPECT_EQ(text.rfind("secret = \"" + *secret + "\"\nkey = \"", 0), 0u) << text;
  EXPECT_EQ(mode(file), 0600u);

  // A key-only file (the secret came from the command line) gets a secret.
  fs::remove(file);
  auto onlyKey = LoadOrCreateKey(file.string());
  ASSERT_TRUE(onlyKey.ok());
  auto added = LoadOrCreateSecret(file.string());
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->size(), 32u);
  EXPECT_EQ(*LoadOrCreateKey(file.string()), *onlyKey);

  for (const char* bad : {"secret = \"s\"\nkey = \"short\"\n", "secret = \"s\"\nkey = 1\n"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(LoadOrCreateKey(file.string()).ok()) << bad;
    EXPECT_EQ(ReadAll(file.string()), bad);
  }
}

}  // namespace
}  // namespace corvale::relay
