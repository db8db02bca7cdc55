// Shared pieces of the interface tests: a client stand-in that records what
// the screens send, key helpers and plain-text frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "style/color.h"
#include "style/width.h"
#include "tui/tui.h"
#include "ui/app.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvale::ui::testing {

class Recorder final : public ClientHandle {
 public:
  void Send(client::Command cmd) override { sent.push_back(std::move(cmd)); }
  client::Snapshot Snapshot() const override {
    ++snapshots;
    return snap;
  }
  void Log(std::string line) override { logged.push_back(std::move(line)); }

  std::vector<client::Command> sent;
  std::vector<std::string> logged;
  client::Snapshot snap;
  mutable int snapshots = 0;
};

// A key by the name the framework gives it ("enter", "a", "[pasted]").
inline tui::KeyMsg Key(std::string_view name) {
  auto k = tui::KeyFromName(name);
  if (!k) throw std::invalid_argument("unknown key name: " + std::string(name));
  return *k;
}

// The model on the main screen with no dialog open, driven by `rec`.
inline App OnMain(const std::shared_ptr<Recorder>& rec) {
  App m = New().startWithClient(rec);
  m.modal = modalNone;
  return m;
}

// Feeds keys one by one through Update; returns the last step.
inline Step Press(App m, std::initializer_list<std::string_view> names) {
  Step st{m, nullptr};
  for (std::string_view n : names) st = st.first.Update(tui::Msg(Key(n)));
  return st;
}

// Whether a command is the framework's quit command.
inline bool IsQuit(const tui::Cmd& c) {
  return c && c().Is<tui::QuitMsg>();
}

// The lines of a frame without its escape sequences.
inline std::vector<std::string> Lines(std::string_view frame) {
  const std::string s = style::StripAnsi(frame);
  const std::vector<std::string_view> lines = SplitLines(s);
  return {lines.begin(), lines.end()};
}

// A frame without its escape sequences, with trailing blanks cut from every
// line, so that tests compare what a reader sees.
inline std::string Plain(std::string_view frame) {
  std::string out;
  for (std::string line : Lines(frame)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  out.pop_back();  // there is always a line, and no feed after the last
  return out;
}

// A test with its own recorder, the client stand-in the screens drive.
class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

// XDG_CONFIG_HOME pointed at a fresh folder while the test runs.
class ConfigHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ui-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    SetConfigHome(dir_);
  }
  void TearDown() override {
    SetConfigHome({});
    std::filesystem::remove_all(dir_);
  }
  // XDG_CONFIG_HOME for this process; empty removes it.
  static void SetConfigHome(const std::filesystem::path& dir) {
#ifdef _WIN32
    _putenv_s("XDG_CONFIG_HOME", dir.string().c_str());
#else
    if (dir.empty())
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
#endif
  }
  std::string configText() const {
    std::ifstream f(dir_ / "corvale-lite" / "config.toml", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

// Draws without colour for the whole test binary.
struct PlainProfile {
  PlainProfile() { style::SetColorProfile(style::Profile::None); }
};
inline const PlainProfile kPlainProfile;

}  // namespace corvale::ui::testing
