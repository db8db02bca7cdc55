// The config folder rules and private, atomically replaced files on POSIX.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "support/files.h"
#include "sys/sys.h"

namespace corvale::sys {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Counts the folder's entries without descending into subfolders, so a count of one after a save
// means no temporary copy was left beside the file.
long EntriesIn(const std::string& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

// An empty want marks a case that must fail. The cases show that a non-empty XDG_CONFIG_HOME wins
// over HOME, stays relative if given relative, and is normalised lexically, e.g.
// "/x//y/./z/../cfg/" becomes "/x/y/cfg" and "./a/../../b" becomes "../b". An empty
// XDG_CONFIG_HOME behaves like an unset one, and with no usable HOME the call fails.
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
    // Both guards are declared inside the loop, so each case sets its own pair of values and none
    // carries over to the next.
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

// Each test gets its own temporary folder and a umask of 022. The config folder sits two levels
// down, so creating it also creates the "cfg" parent.
class Files : public ::testing::Test {
 protected:
  TempDir dir;
  Umask mask{022};
  std::string folder = dir / "cfg/corvale-lite";
  std::string file = folder + "/config.toml";
};

TEST_F(Files, PrivateDirIsCreatedOrNarrowedToTheOwner) {
  // With umask 0 a plain mkdir would give 0777, so expecting 0700 on both the new parent and the
  // folder shows the modes are set explicitly rather than taken from the umask.
  Umask open_mask{0};
  ASSERT_TRUE(MakePrivateDir(folder).ok());
  EXPECT_EQ(ModeOf(dir / "cfg"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  // An existing folder of ours is narrowed; its parents are not ours to change.
  ::chmod((dir / "cfg").c_str(), 0755);
  ::chmod(folder.c_str(), 0775);
  // On the second call the existing parent keeps its 0755, while the folder itself is narrowed
  // from 0775 to 0700.
  ASSERT_TRUE(MakePrivateDir(folder).ok());
  EXPECT_EQ(ModeOf(dir / "cfg"), 0755u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  WriteText(dir / "plain", "x");
  // A parent that is a regular file must make the call fail rather than be replaced.
  EXPECT_FALSE(MakePrivateDir(dir / "plain/sub").ok());
}

// Whatever was at the path, a save ends with a 0600 file of ours there and
// leaves alone anything a link named.
TEST_F(Files, ReplaceEndsWithAPrivateFileAndNeverWritesThroughALink) {
  // The victim lives outside the config folder. Every case checks afterwards that its text, mode
  // and owner are unchanged, whatever the link arrangement was.
  const std::string victim = dir / "elsewhere/victim";
  struct Case {
    const char* name;
    mode_t umask;
    std::function<void()> arrange;
  };
  // The umask 0277 case would strip the owner's write bit from a freshly created file, yet the
  // result must still be exactly 0600. The 0400 case shows an existing read-only file is replaced,
  // not rejected.
  const Case cases[] = {
      {"nothing", 022, [] {}},
      {"nothing, narrow umask", 0277, [] {}},
      {"own file 0644", 022,
       [&] {
         WriteText(file, "old\n");
         ::chmod(file.c_str(), 0644);
       }},
      {"own file 0640", 022,
       [&] {
         WriteText(file, "old\n");
         ::chmod(file.c_str(), 0640);
       }},
      {"own file 0400", 022,
       [&] {
         WriteText(file, "old\n");
         ::chmod(file.c_str(), 0400);
       }},
      {"link to a file elsewhere", 022, [&] { fs::create_symlink(victim, file); }},
      {"link to another user's file", 022,
       [&] {
         // Only root can give the victim another owner; without root this case runs the same as
         // the previous one.
         if (::geteuid() == 0) (void)::chown(victim.c_str(), 65534, 65534);
         fs::create_symlink(victim, file);
       }},
      {"dangling link", 022, [&] { fs::create_symlink(dir / "elsewhere/none", file); }},
      {"link to a folder", 022, [&] { fs::create_symlink(dir / "elsewhere", file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both folders from nothing, because the previous case leaves a config.toml
    // behind.
    fs::remove_all(dir / "cfg");
    fs::remove_all(dir / "elsewhere");
    fs::create_directories(dir / "elsewhere");
    WriteText(victim, "victim\n");
    ::chmod(victim.c_str(), 0644);
    ASSERT_TRUE(MakePrivateDir(folder).ok());
    c.arrange();
    struct stat before {};
    ::stat(victim.c_str(), &before);

    // The umask is changed only after arrange and only around the save, so setup files are created
    // under the fixture's 022.
    Umask during{c.umask};
    Status s = AtomicReplace(file, "new\n");
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The link at the path must itself be replaced by a regular file, not followed.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(ReadAll(file), "new\n");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(EntriesIn(folder), 1);
    struct stat after {};
    ::stat(victim.c_str(), &after);
    EXPECT_EQ(ReadAll(victim), "victim\n");
    // The victim is checked through stat on its own path, not through the link, so a chmod or
    // chown done through the link would show up here.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// Going by these cases, a temporary of config.toml is either "." + name + "." + exactly six
// letters or digits, or name + ".tmp" optionally followed by digits or by "-" and digits. Five or
// seven characters, a hyphen among the six, "tmp-" with no digits, "tmpx", an extra prefix,
// another base name and ".bak" are all rejected.
TEST(Temporaries, OnlyOurNamesForThatFileMatch) {
  const std::pair<const char*, bool> cases[] = {
      {".config.toml.AbC123", true},  {"config.toml.tmp", true},
      {"config.toml.tmp-42", true},   {"config.toml.tmp123", true},
      {".config.toml.AbC12", false},  {".config.toml.AbC1234", false},
      {".config.toml.AbC-12", false}, {".config.toml", false},
      {"config.toml", false},         {"config.toml.tmp-", false},
      {"config.toml.tmpx", false},    {"xconfig.toml.tmp1", false},
      {".relay.toml.AbC123", false},  {".config.toml.bak", false},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(IsTemporaryOf(name, "config.toml"), want) << name;
}

// A save killed before its rename leaves the old file whole and a temporary
// copy holding the new secret; the next save, and a remove, clear such
// copies and nothing else.
TEST_F(Files, KilledSaveLeavesOldFileAndItsCopyGoesOnTheNextSave) {
  ASSERT_TRUE(MakePrivateDir(folder).ok());
  WriteText(file, "old\n");
  // The abrupt exit runs in a forked child, so only that process dies and the parent can inspect
  // what it left on disk.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The hook exits with 0 before the rename. If the hook never ran, the child would reach the exit
  // with 3 instead, so status 0 proves the save was cut at that point. _exit skips destructors and
  // atexit handlers, so no cleanup removes the copy.
  if (child == 0) {
    (void)AtomicReplace(file, "new secret\n", [] { ::_exit(0); });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(file), "old\n");
  // Exactly two entries remain: the untouched old file and the copy. The copy holds the new
  // secret, so it too must be 0600.
  ASSERT_EQ(EntriesIn(folder), 2);
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename() == "config.toml") continue;
    EXPECT_TRUE(IsTemporaryOf(e.path().filename().string(), "config.toml"));
    EXPECT_EQ(ModeOf(e.path()), 0600u);
  }

  // A name in the ".tmp-" form also counts as a temporary, so the next save must remove it along
  // with the killed save's copy.
  const std::string earlier = folder + "/config.toml.tmp-42";
  WriteText(earlier, "older secret\n");
  const std::vector<std::string> others = {".config.toml.bak", ".relay.toml.AbC123", "notes"};
  for (const auto& o : others) WriteText(folder + "/" + o, "keep\n");
  // The name fits the six-character pattern, but the entry is a symlink, and the expected set
  // shows it survives both the save and the remove.
  fs::create_symlink(file, folder + "/.config.toml.Link12");  // not a file we made
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  // After the save only config.toml is gone from the temporaries: both stale copies are removed,
  // and the unrelated names stay.
  ASSERT_TRUE(AtomicReplace(file, "newer\n").ok());
  EXPECT_EQ(names(), (std::set<std::string>{"config.toml", ".config.toml.bak", ".relay.toml.AbC123",
                                            "notes", ".config.toml.Link12"}));

  // A fresh stale copy placed before the remove must go together with config.toml.
  WriteText(folder + "/.config.toml.Zz9Yx8", "stale\n");
  ASSERT_TRUE(RemoveFile(file).ok());
  EXPECT_EQ(names(), (std::set<std::string>{".config.toml.bak", ".relay.toml.AbC123", "notes",
                                            ".config.toml.Link12"}));
  // Removing a file that is already gone still reports success.
  EXPECT_TRUE(RemoveFile(file).ok()) << "nothing there is no error";
}

TEST_F(Files, FailedReplaceLeavesOldFileAndNoTemporary) {
  ASSERT_TRUE(MakePrivateDir(folder).ok());
  WriteText(file, "old\n");
  // Swap the target for a non-empty directory just before the rename.
  Status s = AtomicReplace(file, "new\n", [&] {
    fs::rename(file, dir / "moved");
    fs::create_directories(file + "/inside");
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadAll(dir / "moved"), "old\n");
  // The single remaining entry is the directory now at the file's path, so the failed save removed
  // its temporary.
  EXPECT_EQ(EntriesIn(folder), 1);
}

TEST_F(Files, ReadRefusesWhatWeNeverWrote) {
  ASSERT_TRUE(MakePrivateDir(folder).ok());
  // The error text carries the system's "No such file" message, which is what the check looks for.
  auto missing = ReadSmallFile(file);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos)
      << missing.error().text();

  // A directory in the file's place: reading and replacing fail, nothing hangs.
  fs::create_directories(file);
  EXPECT_FALSE(ReadSmallFile(file).ok());
  EXPECT_FALSE(AtomicReplace(file, "x").ok());
  fs::remove(file);

  // A FIFO must not block the start.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(ReadSmallFile(file).ok());
  fs::remove(file);

  // A file of exactly kMaxConfigBytes is accepted and one byte more is refused. A successful read
  // also narrows a 0644 file to 0600.
  WriteText(file, std::string(kMaxConfigBytes, 'x'));
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(ReadSmallFile(file).ok());
  EXPECT_EQ(ModeOf(file), 0600u) << "a secret is not left readable to others";
  WriteText(file, std::string(kMaxConfigBytes + 1, 'x'));
  EXPECT_FALSE(ReadSmallFile(file).ok());
}

TEST_F(Files, UnwritableFolderFailsWithoutTouchingTheFile) {
  // Root ignores the folder's 0500 mode, so the failure this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_TRUE(MakePrivateDir(folder).ok());
  ASSERT_TRUE(AtomicReplace(file, "old\n").ok());
  ::chmod(folder.c_str(), 0500);
  EXPECT_FALSE(AtomicReplace(file, "new\n").ok());
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(ReadAll(file), "old\n");
}

// The folder does not exist yet; CreateNewFile makes it 0700 and the file 0600. The result is true
// when it wrote the file, and false but still ok when the file already existed, in which case the
// contents stay untouched.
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
