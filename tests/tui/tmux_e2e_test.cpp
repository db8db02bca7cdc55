// The demo program in a real terminal emulator (tmux): keys, a bracketed
// paste, and the terminal state after ctrl+c and after SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs a shell command, returns its standard output.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class Tmux {
 public:
  Tmux() : sock_("tui-e2e-" + std::to_string(getpid())) {}
  ~Tmux() { Sh(Base() + " kill-server 2>/dev/null"); }

  static bool Available() { return Sh("command -v tmux").find("tmux") != std::string::npos; }

  // Starts the demo in a shell that, once the demo ends, prints its exit
  // status and the terminal's line mode, then waits.
  void Start(const std::string& session) {
    std::string script =
        ::testing::TempDir() + "tui-e2e-" + std::to_string(getpid()) + "-" + session + ".sh";
    {
      std::ofstream f(script);
      f << "'" << TUI_DEMO_PATH << "'\n"
        << "echo exit=$?\n"
        << "echo mode=$(stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo "
           "| tr '\\n' ' ')\n"
        << "rm -f \"$0\"\n"
        << "exec cat\n";
    }
    Sh(Base() + " new-session -d -x 80 -y 24 -s " + session + " 'sh " + script + "'");
  }
  std::string Screen(const std::string& session) {
    return Sh(Base() + " capture-pane -p -t " + session);
  }
  void Keys(const std::string& session, const std::string& keys) {
    Sh(Base() + " send-keys -t " + session + " " + keys);
  }
  void Paste(const std::string& session, const std::string& text) {
    Sh(Base() + " set-buffer -- '" + text + "'");
    Sh(Base() + " paste-buffer -p -t " + session);
  }
  std::string Format(const std::string& session, const std::string& fmt) {
    std::string s = Sh(Base() + " display-message -p -t " + session + " '" + fmt + "'");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Polls the screen (tmux has no event to wait on) until it shows `text`.
  bool WaitScreen(const std::string& session, const std::string& text,
                  std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Screen(session).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "screen never showed '" << text << "':\n" << Screen(session);
    return false;
  }
  // The demo: the child of the pane's shell.
  pid_t DemoPid(const std::string& session) {
    std::string sh_pid = Format(session, "#{pane_pid}");
    std::ifstream f("/proc/" + sh_pid + "/task/" + sh_pid + "/children");
    pid_t pid = 0;
    f >> pid;
    return pid;
  }

 private:
  std::string Base() const { return "tmux -L " + sock_ + " -f /dev/null"; }
  std::string sock_;
};

// After the demo ended: line mode, main screen, no mouse reports, cursor shown.
void ExpectRestored(Tmux& t, const std::string& session) {
  EXPECT_TRUE(t.WaitScreen(session, "mode=icanon echo"));
  EXPECT_EQ(t.Format(session, "#{alternate_on}"), "0");
  EXPECT_EQ(t.Format(session, "#{mouse_any_flag}#{mouse_button_flag}#{mouse_sgr_flag}"), "000");
  EXPECT_EQ(t.Format(session, "#{cursor_flag}"), "1");
}

TEST(TmuxDemo, KeysPasteAndCtrlCRestore) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux not installed";
  Tmux t;
  t.Start("a");
  ASSERT_TRUE(t.WaitScreen("a", "count: 0"));
  EXPECT_TRUE(t.WaitScreen("a", "size: 80x24"));
  EXPECT_EQ(t.Format("a", "#{alternate_on}"), "1");
  EXPECT_EQ(t.Format("a", "#{mouse_button_flag}#{mouse_sgr_flag}"), "11");
  EXPECT_EQ(t.Format("a", "#{cursor_flag}"), "0");
  std::string screen = t.Screen("a");
  EXPECT_NE(screen.find("╭"), std::string::npos) << screen;
  EXPECT_NE(screen.find("╯"), std::string::npos) << screen;

  const std::pair<const char*, const char*> steps[] = {
      {"Up Up k", "count: 3"}, {"Down", "count: 2"},    {"BTab", "last: shift+tab"},
      {"M-x", "last: alt+x"},  {"Escape", "last: esc"},
  };
  for (auto [keys, shown] : steps) {
    t.Keys("a", keys);
    ASSERT_TRUE(t.WaitScreen("a", shown));
  }
  t.Paste("a", "hello paste q");
  ASSERT_TRUE(t.WaitScreen("a", "last: [hello paste q]"));
  t.Keys("a", "é");
  ASSERT_TRUE(t.WaitScreen("a", "last: é"));

  t.Keys("a", "C-c");
  ASSERT_TRUE(t.WaitScreen("a", "exit=0"));
  ExpectRestored(t, "a");
  EXPECT_NE(t.Screen("a").find("demo ended at count 2"), std::string::npos);
}

TEST(TmuxDemo, SigtermRestores) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux not installed";
  Tmux t;
  t.Start("b");
  ASSERT_TRUE(t.WaitScreen("b", "count: 0"));
  pid_t demo = t.DemoPid("b");
  ASSERT_GT(demo, 0);
  ASSERT_EQ(kill(demo, SIGTERM), 0);
  ASSERT_TRUE(t.WaitScreen("b", "exit=1"));
  ExpectRestored(t, "b");
  EXPECT_NE(t.Screen("b").find("demo: terminated by signal"), std::string::npos);
}

}  // namespace
