// A tmux server of the test's own, for driving a full-screen program in a
// real terminal emulator. Everything it starts ends with its destructor.
// POSIX only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvale::testing {

// A tmux server on a private socket with one session running `command`.
// The pane stays after the command ends so its exit can be inspected.
class Tmux {
 public:
  Tmux(const std::string& command, int width, int height);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool ok() const { return ok_; }
  // The pane's text without attributes, one line per row; a line wrapped at
  // the edge is joined, so no text is split by where it was cut.
  std::string Capture() const;
  // The same with the attributes and colours as escape sequences.
  std::string CaptureStyled() const;
  // tmux key names ("Enter", "Right", "C-c") or literal text with `literal`.
  void Keys(const std::vector<std::string>& keys) const;
  void Type(const std::string& text) const;
  // Pastes text as the terminal would: bracketed when the program asked.
  void Paste(const std::string& text) const;
  // A pane format such as "#{pane_dead}".
  std::string Query(const std::string& format) const;

  // Polls the pane until `pred` holds or `limit` passes; returns the last
  // capture and whether `pred` held.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::string& screen,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForText(const std::string& needle, std::string& screen,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Polls until everything in the pane has ended.
  bool WaitForExit(std::string& screen,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::vector<std::string> Cmd(std::vector<std::string> args) const;
  std::string socket_;
  bool ok_ = false;
};

bool HaveTmux();

// A test that drives a program in tmux; skipped where tmux is not installed.
class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

}  // namespace corvale::testing
