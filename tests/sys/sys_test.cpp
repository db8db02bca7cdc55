// The config folder rules and private, atomically replaced files on POSIX.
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

#include "sys/sys.h"

namespace corvale::sys {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "systest.XXXXXX").string();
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

long EntriesIn(const std::string& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

TEST(ConfigDir, FollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/corvale-lite"},
      {"", "/home/u", "/home/u/.config/corvale-lite"},
      {std::nullopt, "/home/u/", "/home/u/.config/corvale-lite"},
      {"relative/dir", "/home/u", "relative/dir/corvale-lite"},
      {"/x//y/./z/../cfg/", "/home/u", "/x/y/cfg/corvale-lite"},
      {"./a/../../b", "/home/u", "../b/corvale-lite"},
      {"/..", "/home/u", "/corvale-lite"},
      {"", std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto p = ConfigDir();
    if (c.want.empty()) {
      EXPECT_FALSE(p.ok()) << *p;
    } else {
      ASSERT_TRUE(p.ok()) << p.error().text();
      EXPECT_EQ(*p, c.want);
    }
  }
}

class Files : public ::testing::Test {
 protected:
  TempDir dir;
  Umask mask{022};
  std::string folder = dir / "cfg/corvale-lite";
  std::string file = folder + "/config.toml";
};

TEST_F(Files, MakeDirsCreatesOwnerOnlyLevelsEvenWithAnOpenUmask) {
  Umask open_mask{0};
  ASSERT_TRUE(MakeDirs(folder).ok());
  EXPECT_EQ(ModeOf(dir / "cfg"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  ASSERT_TRUE(MakeDirs(folder).ok()) << "an existing folder is fine";
  WriteText(dir / "plain", "x");
  EXPECT_FALSE(MakeDirs(dir / "plain/sub").ok());
}

TEST_F(Files, ReplaceWritesOwnerOnlyAndLeavesNothingElse) {
  Umask open_mask{0};
  ASSERT_TRUE(MakeDirs(folder).ok());
  WriteText(file, "a much longer old text that must not survive in part\n");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(ReplaceFile(file, "new\n").ok());
  EXPECT_EQ(ReadAll(file), "new\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(EntriesIn(folder), 1);
  fs::remove(file);
  ASSERT_TRUE(ReplaceFile(file, "fresh\n").ok());
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(Files, ExistingFileKeepsItsMode) {
  ASSERT_TRUE(MakeDirs(folder).ok());
  WriteText(file, "old\n");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(ReplaceFile(file, "new\n").ok());
  EXPECT_EQ(ModeOf(file), 0640u);
}

TEST_F(Files, CrashBeforeRenameLeavesTheOldFileWhole) {
  ASSERT_TRUE(MakeDirs(folder).ok());
  WriteText(file, "old\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies with the new text written but not yet in place.
    (void)ReplaceFile(file, "new\n", [] { ::_exit(0); });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(file), "old\n");
}

TEST_F(Files, FailedReplaceLeavesOldFileAndNoTemporary) {
  ASSERT_TRUE(MakeDirs(folder).ok());
  WriteText(file, "old\n");
  // Swap the target for a non-empty directory just before the rename.
  Status s = ReplaceFile(file, "new\n", [&] {
    fs::rename(file, dir / "moved");
    fs::create_directories(file + "/inside");
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadAll(dir / "moved"), "old\n");
  EXPECT_EQ(EntriesIn(folder), 1);
}

TEST_F(Files, SymbolicLinkIsKeptAndItsTargetReplaced) {
  ASSERT_TRUE(MakeDirs(folder).ok());
  fs::create_directories(dir / "dotfiles");
  WriteText(dir / "dotfiles/config.toml", "old\n");
  fs::create_symlink(dir / "dotfiles/config.toml", file);
  ASSERT_TRUE(ReplaceFile(file, "new\n").ok());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(ReadAll(dir / "dotfiles/config.toml"), "new\n");
}

TEST_F(Files, ReadRefusesWhatWeNeverWrote) {
  ASSERT_TRUE(MakeDirs(folder).ok());
  auto missing = ReadSmallFile(file);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos)
      << missing.error().text();

  // A directory in the file's place: reading and replacing fail, nothing hangs.
  fs::create_directories(file);
  EXPECT_FALSE(ReadSmallFile(file).ok());
  EXPECT_FALSE(ReplaceFile(file, "x").ok());
  fs::remove(file);

  // A FIFO must not block the start.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(ReadSmallFile(file).ok());
  fs::remove(file);

  WriteText(file, std::string(kMaxConfigBytes, 'x'));
  EXPECT_TRUE(ReadSmallFile(file).ok());
  WriteText(file, std::string(kMaxConfigBytes + 1, 'x'));
  EXPECT_FALSE(ReadSmallFile(file).ok());
}

TEST_F(Files, UnwritableFolderFailsWithoutTouchingTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_TRUE(MakeDirs(folder).ok());
  ASSERT_TRUE(ReplaceFile(file, "old\n").ok());
  ::chmod(folder.c_str(), 0500);
  EXPECT_FALSE(ReplaceFile(file, "new\n").ok());
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(ReadAll(file), "old\n");
}

TEST_F(Files, CreateNewFileWritesOnceAndNeverReplaces) {
  const std::string secret = folder + "/relay.toml";
  auto first = CreateNewFile(secret, "one\n");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(secret), 0600u);
  auto second = CreateNewFile(secret, "two\n");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadAll(secret), "one\n");
  EXPECT_EQ(EntriesIn(folder), 1);
}

}  // namespace
}  // namespace corvale::sys
