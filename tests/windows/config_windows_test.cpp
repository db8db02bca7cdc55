// The saved configuration on Windows: where it lives (USERPROFILE,
// XDG_CONFIG_HOME, backslashes), its exact bytes, atomic replacement, and
// paths with non-ASCII characters.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cfg/config.h"

namespace corvale::cfg {
namespace {

namespace fs = std::filesystem;

// The first call measures the UTF-8 length and the second fills a buffer of that size. Because the
// length is passed explicitly, no terminating zero ends up in the result.
std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Sets (or removes, with nullopt) a variable in both the process environment
// and the C runtime's copy, for one scope.
class ScopedEnv {
 public:
  // An empty value given to _wputenv_s removes the variable, so nullopt unsets it, and a variable
  // that was absent is removed again on exit. name_ keeps the pointer, so the name must outlive
  // the object; every caller here passes a literal.
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    _wputenv_s(name, value ? value->c_str() : L"");
  }
  ~ScopedEnv() { _wputenv_s(name_, old_ ? old_->c_str() : L""); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// A fresh folder under the temporary directory, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::wstring& leaf = L"cfg") {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    // The process id and tick count make the folder name differ between runs.
    path_ = fs::path(base) / (leaf + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload stops a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string utf8() const { return Utf8(path_.wstring()); }

 private:
  fs::path path_;
};

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowsConfigPath, FollowsXdgThenUserProfileWithBackslashes) {
  struct Case {
    const char* what;
    std::optional<std::wstring> xdg, profile;
    std::string want;
  } cases[] = {
      {"XDG_CONFIG_HOME wins", L"C:\\cfg\\", L"C:\\Users\\ann", "C:\\cfg\\corvale-lite\\config.toml"},
      {"forward slashes are cleaned", L"C:/cfg//sub/./x/..", L"C:\\Users\\ann", "C:\\cfg\\sub\\corvale-lite\\config.toml"},
      {"empty XDG_CONFIG_HOME falls back", std::nullopt, L"C:\\Users\\ann", "C:\\Users\\ann\\.config\\corvale-lite\\config.toml"},
      {"non-ASCII profile", std::nullopt, L"C:\\Users\\Jos\u00e9 \u4e2d",
       "C:\\Users\\Jos\xc3\xa9 \xe4\xb8\xad\\.config\\corvale-lite\\config.toml"},
  };
  // Each case sets both variables for one iteration only. XDG_CONFIG_HOME wins, and its slashes,
  // doubled separators, . and .. come back normalised to backslashes. An unset XDG falls back to
  // USERPROFILE\.config, and a non-ASCII profile comes back as UTF-8.
  for (const Case& c : cases) {
    ScopedEnv xdg(L"XDG_CONFIG_HOME", c.xdg);
    ScopedEnv profile(L"USERPROFILE", c.profile);
    auto path = Path();
    ASSERT_TRUE(path.ok()) << c.what << ": " << path.error().text();
    EXPECT_EQ(*path, c.want) << c.what;
  }
}

// With neither variable set, HOMEDRIVE and HOMEPATH are joined. Once those are removed too, no
// path forms and Save fails as well.
TEST(WindowsConfigPath, HomeDriveAndPathStandInForAMissingProfile) {
  ScopedEnv xdg(L"XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv profile(L"USERPROFILE", std::nullopt);
  {
    // The inner scope restores these two before the outer pair removes them.
    ScopedEnv drive(L"HOMEDRIVE", L"D:");
    ScopedEnv home(L"HOMEPATH", L"\\Users\\bo");
    auto path = Path();
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(*path, "D:\\Users\\bo\\.config\\corvale-lite\\config.toml");
  }
  ScopedEnv drive(L"HOMEDRIVE", std::nullopt);
  ScopedEnv home(L"HOMEPATH", std::nullopt);
  EXPECT_FALSE(Path().ok());
  EXPECT_FALSE(Save(Config{"h:1", "", ""}).ok());
}

TEST(WindowsConfigFile, SaveWritesExactBytesAndLoadsBack) {
  TempDir dir;
  ScopedEnv xdg(L"XDG_CONFIG_HOME", dir.path().wstring());
  Config c{"1.2.3.4:7777", "se\"cr\\et\twith \xc3\xa9", "gruvbox"};
  ASSERT_TRUE(Save(c).ok());
  fs::path file = dir.path() / L"corvale-lite" / L"config.toml";
  EXPECT_EQ(ReadBytes(file),
            "relay = \"1.2.3.4:7777\"\nsecret = \"se\\\"cr\\\\et\\twith \xc3\xa9\"\ntheme = \"gruvbox\"\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, c);
}

TEST(WindowsConfigFile, SaveReplacesALongerFileAndLeavesNothingBehind) {
  TempDir dir;
  ScopedEnv xdg(L"XDG_CONFIG_HOME", dir.path().wstring());
  fs::path folder = dir.path() / L"corvale-lite";
  fs::create_directories(folder);
  {
    std::ofstream old(folder / L"config.toml", std::ios::binary);
    // The old file is much longer than the new one, so any leftover tail would fail the exact
    // comparison.
    old << "relay = \"old.example:1\"\nsecret = \"" << std::string(500, 'x') << "\"\ntheme = \"tokyonight\"\n";
  }
  ASSERT_TRUE(Save(Config{"h:2", "", ""}).ok());
  EXPECT_EQ(ReadBytes(folder / L"config.toml"), "relay = \"h:2\"\nsecret = \"\"\ntheme = \"\"\n");
  // Any file other than config.toml left in the folder fails the count.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ++entries;
    EXPECT_EQ(e.path().filename().wstring(), L"config.toml");
  }
  EXPECT_EQ(entries, 1);
}

TEST(WindowsConfigFile, NonAsciiFoldersWork) {
  // Non-ASCII appears in both the temp folder and the XDG subfolder, and Path must return the
  // UTF-8 form of the wide path.
  TempDir dir(L"cfg-Jos\u00e9-\u4e2d\u6587");
  std::wstring xdg_w = (dir.path() / L"\u00fcber").wstring();
  ScopedEnv xdg(L"XDG_CONFIG_HOME", xdg_w);
  Config c{"relay.example:443", "s", "catppuccin"};
  ASSERT_TRUE(Save(c).ok());
  EXPECT_TRUE(fs::exists(dir.path() / L"\u00fcber" / L"corvale-lite" / L"config.toml"));
  auto path = Path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, Utf8(xdg_w) + "\\corvale-lite\\config.toml");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, c);
}

// With no file, Load fails instead of returning defaults.
TEST(WindowsConfigFile, MissingFileIsAnError) {
  TempDir dir;
  ScopedEnv xdg(L"XDG_CONFIG_HOME", dir.path().wstring());
  EXPECT_FALSE(Load().ok());
}

}  // namespace
}  // namespace corvale::cfg
