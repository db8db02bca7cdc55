// The demo program in a real terminal emulator (tmux): keys, a bracketed
// paste, and the terminal state after ctrl+c and after SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/tmux.h"

namespace {

using corvale::testing::Tmux;
using TmuxDemo = corvale::testing::TmuxTest;

// The demo, then its exit status and the terminal's line mode once it ends;
// `cat` keeps the pane alive to be inspected.
const std::string kDemo = std::string("'") + TUI_DEMO_PATH +
                          "'; echo exit=$?; echo mode=$(stty -a | tr ' ;' '\\n\\n' | grep -x -e "
                          "icanon -e -icanon -e echo -e -echo | tr '\\n' ' '); exec cat";

::testing::AssertionResult Shows(const Tmux& t, const std::string& text) {
  std::string screen;
  if (t.WaitForText(text, screen)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "screen never showed '" << text << "':\n" << screen;
}

// The demo: the child of the pane's shell.
pid_t DemoPid(const Tmux& t) {
  std::string sh_pid = t.Query("#{pane_pid}");
  std::ifstream f("/proc/" + sh_pid + "/task/" + sh_pid + "/children");
  pid_t pid = 0;
  f >> pid;
  return pid;
}

// After the demo ended: line mode, main screen, no mouse reports, cursor shown.
void ExpectRestored(const Tmux& t) {
  EXPECT_TRUE(Shows(t, "mode=icanon echo"));
  EXPECT_EQ(t.Query("#{alternate_on}"), "0");
  EXPECT_EQ(t.Query("#{mouse_any_flag}#{mouse_button_flag}#{mouse_sgr_flag}"), "000");
  EXPECT_EQ(t.Query("#{cursor_flag}"), "1");
}

TEST_F(TmuxDemo, KeysPasteAndCtrlCRestore) {
  Tmux t(kDemo, 80, 24);
  ASSERT_TRUE(Shows(t, "count: 0"));
  EXPECT_TRUE(Shows(t, "size: 80x24"));
  EXPECT_EQ(t.Query("#{alternate_on}"), "1");
  EXPECT_EQ(t.Query("#{mouse_button_flag}#{mouse_sgr_flag}"), "11");
  EXPECT_EQ(t.Query("#{cursor_flag}"), "0");
  std::string screen = t.Capture();
  EXPECT_NE(screen.find("╭"), std::string::npos) << screen;
  EXPECT_NE(screen.find("╯"), std::string::npos) << screen;

  const std::pair<std::vector<std::string>, const char*> steps[] = {
      {{"Up", "Up", "k"}, "count: 3"}, {{"Down"}, "count: 2"},    {{"BTab"}, "last: shift+tab"},
      {{"M-x"}, "last: alt+x"},        {{"Escape"}, "last: esc"},
  };
  for (const auto& [keys, shown] : steps) {
    t.Keys(keys);
    ASSERT_TRUE(Shows(t, shown));
  }
  t.Paste("hello paste q");
  ASSERT_TRUE(Shows(t, "last: [hello paste q]"));
  t.Keys({"é"});
  ASSERT_TRUE(Shows(t, "last: é"));

  t.Keys({"C-c"});
  ASSERT_TRUE(Shows(t, "exit=0"));
  ExpectRestored(t);
  EXPECT_NE(t.Capture().find("demo ended at count 2"), std::string::npos);
}

TEST_F(TmuxDemo, SigtermRestores) {
  Tmux t(kDemo, 80, 24);
  ASSERT_TRUE(Shows(t, "count: 0"));
  pid_t demo = DemoPid(t);
  ASSERT_GT(demo, 0);
  ASSERT_EQ(kill(demo, SIGTERM), 0);
  ASSERT_TRUE(Shows(t, "exit=1"));
  ExpectRestored(t);
  EXPECT_NE(t.Capture().find("demo: terminated by signal"), std::string::npos);
}

}  // namespace
