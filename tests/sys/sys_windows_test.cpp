// The config folder on Windows (USERPROFILE, HOMEDRIVE + HOMEPATH,
// XDG_CONFIG_HOME, backslashes), exact bytes, atomic replacement, and paths
// with non-ASCII characters.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sys/sys.h"

namespace corvale::sys {
namespace {

namespace fs = std::filesystem;

// Uses the usual two calls. The first, with no buffer, returns the byte count n; the second fills
// a string of that size. For empty input n is 0 and the string stays empty.
std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// Sets (or removes, with nullopt) a variable in both the process environment
// and the C runtime's copy, for one scope.
class ScopedEnv {
 public:
  // The old value is saved before overwriting so the destructor can put it back. Passing an empty
  // value to _wputenv_s removes the variable, which is how nullopt unsets it.
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    _wputenv_s(name, value ? value->c_str() : L"");
  }
  // Only the name pointer is kept, so callers pass string literals that outlive the guard.
  ~ScopedEnv() { _wputenv_s(name_, old_ ? old_->c_str() : L""); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// A fresh folder under the temporary directory, removed afterwards.
class TempDir {
 public:
  // The folder name combines the leaf, the process id and the millisecond tick count, so repeated
  // runs get separate folders. A custom leaf lets a test put non-ASCII characters in the path.
  explicit TempDir(const std::wstring& leaf = L"cfg") {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    path_ = fs::path(base) / (leaf + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()));
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing in a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Gives the UTF-8 form, which is what the sys functions take as paths.
  std::string utf8() const { return Utf8(path_.wstring()); }

 private:
  fs::path path_;
};

// Binary mode keeps "\r\n" untranslated, so byte-exact comparisons are possible.
std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cases show three things: a trailing backslash is dropped, forward slashes become backslashes
// with "." and ".." resolved, and a non-ASCII profile comes back as UTF-8 bytes of the same
// characters.
TEST(WindowsConfigDir, FollowsXdgThenUserProfileWithBackslashes) {
  struct Case {
    const char* what;
    std::optional<std::wstring> xdg, profile;
    std::string want;
  } cases[] = {
      {"XDG_CONFIG_HOME wins", L"C:\\cfg\\", L"C:\\Users\\ann", "C:\\cfg\\corvale-lite"},
      {"forward slashes are cleaned", L"C:/cfg//sub/./x/..", L"C:\\Users\\ann",
       "C:\\cfg\\sub\\corvale-lite"},
      {"empty XDG_CONFIG_HOME falls back", std::nullopt, L"C:\\Users\\ann",
       "C:\\Users\\ann\\.config\\corvale-lite"},
      {"non-ASCII profile", std::nullopt, L"C:\\Users\\Jos\u00e9 \u4e2d",
       "C:\\Users\\Jos\xc3\xa9 \xe4\xb8\xad\\.config\\corvale-lite"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg(L"XDG_CONFIG_HOME", c.xdg);
    ScopedEnv profile(L"USERPROFILE", c.profile);
    auto path = ConfigDir();
    ASSERT_TRUE(path.ok()) << c.what << ": " << path.error().text();
    EXPECT_EQ(*path, c.want) << c.what;
  }
}

// With USERPROFILE unset, HOMEDRIVE and HOMEPATH are joined ("D:" + "\Users\bo"). The inner block
// restores their earlier values on exit.
TEST(WindowsConfigDir, HomeDriveAndPathStandInForAMissingProfile) {
  ScopedEnv xdg(L"XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv profile(L"USERPROFILE", std::nullopt);
  {
    ScopedEnv drive(L"HOMEDRIVE", L"D:");
    ScopedEnv home(L"HOMEPATH", L"\\Users\\bo");
    auto path = ConfigDir();
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(*path, "D:\\Users\\bo\\.config\\corvale-lite");
  }
  // These guards are declared after the inner block, so they remove the variables from the
  // restored environment. With every source unset, ConfigDir must fail.
  ScopedEnv drive(L"HOMEDRIVE", std::nullopt);
  ScopedEnv home(L"HOMEPATH", std::nullopt);
  EXPECT_FALSE(ConfigDir().ok());
}

// The text mixes CRLF, a lone LF and UTF-8 bytes. It must come back unchanged both from a raw
// binary read and through ReadSmallFile.
TEST(WindowsFiles, ReplaceWritesExactBytesAndReadsBack) {
  TempDir dir;
  const std::string folder = dir.utf8() + "\\corvale-lite";
  ASSERT_TRUE(MakePrivateDir(folder).ok());
  const std::string file = folder + "\\config.toml";
  const std::string text = "relay = \"h:1\"\r\nsecret = \"\xc3\xa9\"\n";
  ASSERT_TRUE(AtomicReplace(file, text).ok());
  EXPECT_EQ(ReadBytes(dir.path() / L"corvale-lite" / L"config.toml"), text);
  auto back = ReadSmallFile(file);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, text);
}

// The old file is much longer than the new text, so any old bytes left past "short\n" would show
// up in the comparison.
TEST(WindowsFiles, ReplaceOverALongerFileLeavesNothingBehind) {
  TempDir dir;
  fs::path folder = dir.path() / L"corvale-lite";
  fs::create_directories(folder);
  {
    std::ofstream old(folder / L"config.toml", std::ios::binary);
    old << "relay = \"old.example:1\"\nsecret = \"" << std::string(500, 'x') << "\"\n";
  }
  // Copies a killed save left, in this release's and an earlier one's names.
  std::ofstream(folder / L".config.toml.AbC123") << "stale";
  // Both naming forms must be recognised and removed by the save, leaving exactly one entry.
  std::ofstream(folder / L"config.toml.tmp4242") << "stale";
  ASSERT_TRUE(AtomicReplace(dir.utf8() + "\\corvale-lite\\config.toml", "short\n").ok());
  EXPECT_EQ(ReadBytes(folder / L"config.toml"), "short\n");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ++entries;
    EXPECT_EQ(e.path().filename().wstring(), L"config.toml");
  }
  EXPECT_EQ(entries, 1);
  // RemoveFile also clears a stale copy created after the save, leaving the folder empty.
  std::ofstream(folder / L".config.toml.Zz9Yx8") << "stale";
  ASSERT_TRUE(RemoveFile(dir.utf8() + "\\corvale-lite\\config.toml").ok());
  EXPECT_TRUE(fs::is_empty(folder));
}

// Non-ASCII characters appear both in the temp folder and in XDG_CONFIG_HOME. The UTF-8 path from
// ConfigDir is then checked through the wide path, showing both name the same file.
TEST(WindowsFiles, NonAsciiFoldersWork) {
  TempDir dir(L"cfg-Jos\u00e9-\u4e2d\u6587");
  std::wstring xdg_w = (dir.path() / L"\u00fcber").wstring();
  ScopedEnv xdg(L"XDG_CONFIG_HOME", xdg_w);
  auto folder = ConfigDir();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, Utf8(xdg_w) + "\\corvale-lite");
  ASSERT_TRUE(MakePrivateDir(*folder).ok());
  ASSERT_TRUE(AtomicReplace(*folder + "\\config.toml", "x\n").ok());
  EXPECT_TRUE(fs::exists(dir.path() / L"\u00fcber" / L"corvale-lite" / L"config.toml"));
  auto back = ReadSmallFile(*folder + "\\config.toml");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, "x\n");
}

// The "sub" folder does not exist; reading reports an error, while CreateNewFile creates the
// folder. The second call returns false and keeps "one\n".
TEST(WindowsFiles, CreateNewFileWritesOnceAndMissingFilesAreErrors) {
  TempDir dir;
  const std::string file = dir.utf8() + "\\sub\\relay.toml";
  EXPECT_FALSE(ReadSmallFile(file).ok());
  auto first = CreateNewFile(file, "one\n");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(*first);
  auto second = CreateNewFile(file, "two\n");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(*ReadSmallFile(file), "one\n");
}

}  // namespace
}  // namespace corvale::sys
