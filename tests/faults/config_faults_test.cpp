// A saved configuration that cannot be used: its folder read-only, the file
// a folder, the file 10 MB of garbage. The agent starts as if there were no
// saved configuration, and a join string given at start is still used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "cfg/config.h"
#include "cfg/startup.h"
#include "support.h"

namespace corvale::faults {
namespace {

namespace fs = std::filesystem;

struct Home {
  Home() {
    char tmpl[] = "/tmp/corvale-cfgfault-XXXXXX";
    path = ::mkdtemp(tmpl);
    dir = path + "/corvale-lite";
    fs::create_directories(dir);
  }
  ~Home() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  std::string path, dir;
};

enum class Fault { None, FileIsFolder, Garbage10MB, ReadOnlyFolder };

void Arrange(const Home& h, Fault f) {
  switch (f) {
    case Fault::None:
      break;
    case Fault::FileIsFolder:
      fs::create_directories(h.dir + "/config.toml/inner");
      break;
    case Fault::Garbage10MB: {
      std::ofstream out(h.dir + "/config.toml", std::ios::binary);
      std::mt19937 rng(5);
      std::string chunk(1 << 20, '\0');
      for (int i = 0; i < 10; ++i) {
        for (auto& c : chunk) c = static_cast<char>(rng());
        // A valid-looking first line, so only the size and the rest can refuse it.
        if (i == 0) chunk.replace(0, 22, "relay = \"1.2.3.4:7777\"\n");
        out << chunk;
      }
      break;
    }
    case Fault::ReadOnlyFolder: {
      std::ofstream(h.dir + "/config.toml") << "relay = \"\"\nsecret = \"\"\ntheme = \"\"\n";
      fs::permissions(h.dir, fs::perms::owner_read | fs::perms::owner_exec);
      break;
    }
  }
}

// Start-up as the entry runs it, with the saved file under h.
cfg::Step Start(const Home& h, const std::vector<std::string>& args) {
  ::setenv("XDG_CONFIG_HOME", h.path.c_str(), 1);
  return cfg::Decide("corvale", args, {}, {}, &cfg::Load);
}

TEST(ConfigFaults, UnusableSavedConfigStartsAsIfThereWereNone) {
  for (Fault f : {Fault::FileIsFolder, Fault::Garbage10MB, Fault::ReadOnlyFolder}) {
    SCOPED_TRACE(static_cast<int>(f));
    Home h;
    Arrange(h, f);
    ::setenv("XDG_CONFIG_HOME", h.path.c_str(), 1);
    EXPECT_FALSE(cfg::Load().ok() && !cfg::Load()->Relay.empty());

    cfg::Step step = Start(h, {});
    auto* start = std::get_if<cfg::StartWith>(&step);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->options, cfg::StartOptions{});
    EXPECT_FALSE(start->save.has_value());

    // A join string given at start is used; its save may fail quietly.
    step = Start(h, {"cv1://s@127.0.0.1:9"});
    start = std::get_if<cfg::StartWith>(&step);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->options.InitialRelay, "127.0.0.1:9");
    ASSERT_TRUE(start->save.has_value());
    (void)cfg::Save(*start->save);
  }
}

// The saved file is refused by its size before it is read whole.
TEST(ConfigFaults, HugeFileIsRefusedWithoutReadingIt) {
  Home h;
  Arrange(h, Fault::Garbage10MB);
  auto r = cfg::LoadFrom(h.dir + "/config.toml");
  EXPECT_FALSE(r.ok());
}

// Saving into a folder the process may not write fails without harm and
// leaves the old file as it was (checked as an unprivileged user when the
// test runs as root, since root writes anywhere).
TEST(ConfigFaults, ReadOnlyFolderKeepsTheOldFile) {
  Home h;
  Arrange(h, Fault::ReadOnlyFolder);
  const std::string file = h.dir + "/config.toml";
  const auto before = fs::file_size(file);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      ::chown(h.path.c_str(), 65534, 65534);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    ::setenv("XDG_CONFIG_HOME", h.path.c_str(), 1);
    corvale::Status st = cfg::Save(cfg::Config{"9.9.9.9:1", "new-secret", "gruvbox"});
    ::_exit(st.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must fail";
  EXPECT_EQ(fs::file_size(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(h.dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvale::faults
