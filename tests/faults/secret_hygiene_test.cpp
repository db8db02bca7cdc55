// The secret in a join string must never be shown: not by corvale on its
// standard output or error (bad join strings, failed sign-ups, an interface
// that cannot start), not by the relay's log, not in the agent's status or
// activity log. The one place it appears on purpose is the relay's first
// output line, the join string it hands out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.h"
#include "support/http_server.h"
#include "support/tmux.h"
#include "sys/sys.h"

namespace corvale::faults {
namespace {

namespace fs = std::filesystem;

// Spelt so that no message of the program can contain any piece of it.
constexpr const char* kSecret = "Zq7SeKretXy";
const std::vector<std::string> kPieces = {kSecret, "Zq7", "SeK", "KretXy", "%ZZ"};

std::string Leaked(const std::string& text, const std::vector<std::string>& pieces = kPieces) {
  for (const auto& p : pieces) {
    if (text.find(p) != std::string::npos) return p;
  }
  return {};
}

RunOutcome RunCorvale(const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv, const TempDir& home) {
  std::vector<std::string> env = {"HOME=" + home.path(),
                                  "XDG_CONFIG_HOME=" + home.path() + "/config",
                                  "PATH=/usr/bin:/bin", "TERM=dumb"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return RunToEnd(BinaryPath("app/corvale/corvale"), args, env);
}

// Every request gets the same raw response.
HttpServer::Handler Reply(std::string response) {
  return [response](int fd, const std::string&) { HttpServer::SendAll(fd, response); };
}

TEST(SecretHygiene, CorvaleShowsNoSecretOnAnyFailedStart) {
  const std::string secret = kSecret;
  HttpServer badBody(Reply(HttpServer::Response(200, "cv1://" + secret + "@relay.example:7x\n")));
  HttpServer escapeBody(Reply(HttpServer::Response(200, "cv1://Zq7Se%ZZKretXy@relay.example:1")));
  HttpServer notFound(
      Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  const std::string dead = "127.0.0.1:" + std::to_string(StablePort());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string errHas;  // a piece of the expected message
  };
  const std::vector<Case> cases = {
      {"bad_port", {"cv1://" + secret + "@127.0.0.1:7x"}, {}, 2, "bad join string: "},
      {"bad_escape_in_secret", {"cv1://Zq7Se%ZZKretXy@127.0.0.1:1"}, {}, 2, "invalid URL escape"},
      {"trailing_newline", {"cv1://" + secret + "@127.0.0.1:1\n"}, {}, 2, "bad join string: "},
      {"control_character", {"cv1://" + secret + "\x01@127.0.0.1:1"}, {}, 2, "bad join string: "},
      {"from_environment",
       {},
       {"CORVALE_JOIN=cv1://" + secret + "@127.0.0.1:x1"},
       2,
       "bad join string: "},
      {"wrong_scheme", {"http://" + secret + "@127.0.0.1:1"}, {}, 2, "expected cv1:// scheme"},
      {"signup_refused",
       {"-signup", "http://user:" + secret + "@" + dead + "/join"},
       {},
       2,
       "signup failed: "},
      {"signup_404",
       {"-signup", "http://user:" + secret + "@" + notFound.Addr() + "/join"},
       {},
       2,
       "signup returned 404"},
      {"signup_bad_body",
       {"-signup", "http://" + badBody.Addr() + "/join"},
       {},
       2,
       "signup body wasn't a join string"},
      {"signup_bad_escape_body",
       {},
       {"CORVALE_SIGNUP=http://" + escapeBody.Addr() + "/join"},
       2,
       "signup body wasn't a join string"},
      {"signup_url_in_environment",
       {},
       {"CORVALE_SIGNUP=http://" + secret + ":" + secret + "@" + dead + "/"},
       2,
       "signup failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    RunOutcome r = RunCorvale(c.args, c.env, home);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(Leaked(r.err), "") << r.err;
    EXPECT_EQ(Leaked(r.out), "") << r.out;
  }
}

// A join string that is accepted is saved owner-only, and an interface that
// cannot start (no terminal here) reports without the secret. The save
// clears the temporary copy a killed save left, replaces a link instead of
// writing the secret through it, and -logout leaves no copy behind.
TEST(SecretHygiene, AcceptedJoinStringIsSavedOwnerOnlyAndNotPrinted) {
  TempDir home;
  ::umask(022);
  const std::string dir = home.path() + "/config/corvale-lite";
  const std::string file = dir + "/config.toml";
  const std::string victim = home.path() + "/victim";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(victim) << "not yours\n";
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, file);
  // A save killed before its rename: the copy holds the secret.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)sys::AtomicReplace(file, std::string("secret = \"") + kSecret + "\"\n",
                             [] { ::_exit(0); });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  RunOutcome r = RunCorvale({"cv1://" + std::string(kSecret) + "@127.0.0.1:9"}, {}, home);
  EXPECT_EQ(Leaked(r.err), "") << r.err;
  EXPECT_EQ(Leaked(r.out), "") << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadAll(victim), "not yours\n");
  // Nothing else in the folder (no temporary file left behind).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  std::ofstream(dir + "/.config.toml.Stale1") << kSecret;
  r = RunCorvale({"-logout"}, {}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

// The relay logs agents that give a wrong secret, and agents that give the
// right one, without either secret; the agent's status and activity log
// carry neither.
TEST(SecretHygiene, RelayLogAndAgentLogShowNoSecret) {
  TempDir dir;
  const std::string logPath = dir.path() + "/relay.log";
  const std::string wrong = "Wr0ngGuessQq";
  const std::vector<std::string> pieces = {kSecret, "Zq7SeK", "KretXy", wrong, "Wr0ng", "GuessQq"};
  std::optional<AgentSnap> denied, connected;
  std::string relayOut;
  {
    RelayProcess relay({"-listen", "127.0.0.1:0", "-public-host", "127.0.0.1", "-bind", "127.0.0.1",
                        "-secret", kSecret},
                       {}, logPath);
    ASSERT_TRUE(relay.ok());
    EXPECT_NE(relay.Join().find(kSecret), std::string::npos)
        << "the relay hands out its join string";
    {
      AgentProcess bad(relay.Addr(), wrong);
      ASSERT_TRUE(bad.ok());
      denied = bad.WaitFor([](const AgentSnap& s) { return s.status == 3; });
    }
    {
      AgentProcess good(relay.Addr(), kSecret);
      ASSERT_TRUE(good.ok());
      good.Add("Tcp", 0, "127.0.0.1:" + std::to_string(StablePort()));
      connected = good.WaitFor(
          [](const AgentSnap& s) { return s.status == 1 && s.HasLog("tunnel 1 open"); });
    }
    // A raw Hello whose secret holds a line end and escapes.
    Stream raw = Stream::Connect(relay.Port());
    proto::Bytes frame;
    ASSERT_TRUE(proto::AppendFrame(frame, agent::Hello(wrong + "\n\x1b[2J", "raw", 1)).ok());
    ASSERT_TRUE(raw.WriteAll(frame.data(), frame.size()));
    EXPECT_TRUE(raw.SeesEnd(10000ms));
    relay.child().Signal(SIGTERM);
    relayOut = relay.child().ReadAll(5000ms);
  }
  ASSERT_TRUE(denied && denied->status == 3);
  ASSERT_TRUE(connected && connected->status == 1);
  const std::string relayLog = ReadAll(logPath);
  EXPECT_FALSE(relayLog.empty());
  EXPECT_EQ(Leaked(relayLog, pieces), "") << relayLog;
  EXPECT_EQ(Leaked(relayOut, pieces), "") << "after the join line: " << relayOut;
  for (const auto* s : {&*denied, &*connected}) {
    EXPECT_EQ(Leaked(s->statusMsg, pieces), "") << s->statusMsg;
    for (const auto& l : s->logs) EXPECT_EQ(Leaked(l, pieces), "") << l;
  }
}

// The setup screen: pasted join strings that are refused show their error
// in the masked form, and the pasted text itself is masked too.
TEST(SecretHygiene, SetupScreenShowsNoSecret) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir home;
  const std::string command = "env -u CORVALE_JOIN -u CORVALE_SIGNUP HOME=" + home.path() +
                              " XDG_CONFIG_HOME=" + home.path() + "/config TERM=xterm-256color " +
                              BinaryPath("app/corvale/corvale");
  Tmux tmux(command, 110, 36);
  ASSERT_TRUE(tmux.ok());
  std::string screen;
  ASSERT_TRUE(tmux.WaitForText("enter", screen)) << screen;
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitForText("paste join string", screen)) << screen;

  const std::string secret = kSecret;
  // Pasted text and a piece of the error it must bring up.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"cv1://" + secret + "@127.0.0.1:7x", "port"},
      {"cv1://Zq7Se%ZZKretXy@127.0.0.1:1", "userinfo"},
      {"cv1://" + secret + ":" + secret + "@[::1:7777", "]'"},
      {"cv1://" + secret + "@ho st:1", "character"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    tmux.Paste(text);
    ASSERT_TRUE(tmux.WaitForText("cv1://", screen));
    EXPECT_EQ(Leaked(screen), "") << screen;
    tmux.Keys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText(error, screen)) << screen;
    EXPECT_EQ(Leaked(screen), "") << screen;
    tmux.Keys({"C-u"});
  }
  tmux.Keys({"C-c"});
}

// What every local user sees of a process: its arguments (ps) hold a
// placeholder where the secret was, and it would write no core dump.
struct ProcessView {
  std::string cmdline;  // arguments joined by spaces
  std::string coreLimit;
};

ProcessView View(pid_t pid) {
  ProcessView v;
  v.cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(v.cmdline.begin(), v.cmdline.end(), '\0', ' ');
  std::istringstream limits(ReadAll("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) == 0) v.coreLimit = line;
  }
  return v;
}

TEST(SecretHygiene, ProcessListShowsNoSecret) {
  const std::string relayPiece = "-secret=";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-listen", "127.0.0.1:0", "-secret", kSecret},
           {"-listen", "127.0.0.1:0", "--secret=" + std::string(kSecret)}}) {
    RelayProcess relay(args);
    ASSERT_TRUE(relay.ok());
    ProcessView v = View(relay.Pid());
    EXPECT_EQ(Leaked(v.cmdline), "") << v.cmdline;
    EXPECT_NE(v.cmdline.find("***"), std::string::npos) << v.cmdline;
    EXPECT_NE(v.cmdline.find("-listen 127.0.0.1:0"), std::string::npos) << v.cmdline;
    EXPECT_NE(v.coreLimit.find(" 0 "), std::string::npos) << v.coreLimit;
  }

  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  RelayProcess relay({"-listen", "127.0.0.1:0", "-public-host", "127.0.0.1", "-secret", kSecret});
  ASSERT_TRUE(relay.ok());
  TempDir home;
  const std::string join = "cv1://" + std::string(kSecret) + "@" + relay.Addr();
  Tmux tmux("exec env -u CORVALE_JOIN -u CORVALE_SIGNUP HOME=" + home.path() +
                " XDG_CONFIG_HOME=" + home.path() + "/config TERM=xterm-256color " +
                BinaryPath("app/corvale/corvale") + " " + join,
            110, 36);
  ASSERT_TRUE(tmux.ok());
  std::string screen;
  ASSERT_TRUE(tmux.WaitForText("pick", screen)) << screen;
  const std::string pid = tmux.Query("#{pane_pid}");
  ASSERT_FALSE(pid.empty());
  ProcessView v = View(static_cast<pid_t>(std::stol(pid)));
  EXPECT_EQ(Leaked(v.cmdline), "") << v.cmdline;
  EXPECT_NE(v.cmdline.find("cv1://***@" + relay.Addr()), std::string::npos) << v.cmdline;
  EXPECT_NE(v.coreLimit.find(" 0 "), std::string::npos) << v.coreLimit;
  tmux.Keys({"C-c"});
}

}  // namespace
}  // namespace corvale::faults
