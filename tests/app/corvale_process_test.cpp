// Runs the corvale binary with a private HOME and checks what it prints,
// where it exits and what it leaves in the config folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../cfg/http_server.h"
#include "cfg/cmdline.h"

namespace {

namespace fs = std::filesystem;
using corvale::cfg::testing::HttpServer;

struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// Starts the binary with exactly `env` and stdin from /dev/null, collects its
// output and waits for it, killing it if it outlives `limit`.
Outcome RunCorvale(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_s = {CORVALE_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, CORVALE_EXE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return o;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_FALSE(killed) << "corvale did not finish in time";
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CorvaleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvale-app.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A clean environment: a private HOME, nothing else that could steer the start.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  fs::path ConfigFile() const { return root_ / "home/.config/corvale-lite/config.toml"; }
  void WriteConfig(const std::string& text) const {
    fs::create_directories(ConfigFile().parent_path());
    std::ofstream(ConfigFile(), std::ios::binary) << text;
  }

  fs::path root_;
};

const std::string kUsage = corvale::cfg::Usage(CORVALE_EXE);

TEST_F(CorvaleProcess, HelpPrintsUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    Outcome o = RunCorvale({flag, "cv1://s@h:1"}, Env());
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out, "") << flag;
    EXPECT_EQ(o.err, kUsage) << flag;
  }
  EXPECT_EQ(kUsage.rfind(std::string("Usage of ") + CORVALE_EXE + ":\n  -logout\n", 0), 0u);
}

TEST_F(CorvaleProcess, BadOptionsPrintErrorAndUsageWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-signup"}, "flag needs an argument: -signup"},
      {{"-logout=maybe"}, "invalid boolean value \"maybe\" for -logout: parse error"},
  };
  for (const Case& c : cases) {
    Outcome o = RunCorvale(c.args, Env());
    EXPECT_EQ(o.status, 2) << c.first_line;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.first_line + "\n" + kUsage);
  }
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

TEST_F(CorvaleProcess, LogoutDeletesTheFileAndIgnoresTheJoinString) {
  WriteConfig("relay = \"old:1\"\nsecret = \"s\"\ntheme = \"gruvbox\"\n");
  Outcome o =
      RunCorvale({"-logout", "cv1://new@relay:7777"}, Env({"CORVALE_JOIN=cv1://env@relay:1"}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "forgot saved relay\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(ConfigFile()));

  // Nothing to delete, or no home at all: the same answer.
  o = RunCorvale({"--logout"}, Env());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "forgot saved relay\n");
  o = RunCorvale({"-logout"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "forgot saved relay\n");
}

TEST_F(CorvaleProcess, BadJoinStringIsReportedMaskedWithStatus2) {
  WriteConfig("relay = \"old:1\"\nsecret = \"s\"\ntheme = \"gruvbox\"\n");
  const std::string bullets7 = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  struct Case {
    std::vector<std::string> args, env;
    std::string err;
  };
  const Case cases[] = {
      {{"cv1://hunter2@relay:7x"},
       {},
       "bad join string: not a valid join string: parse \"cv1://" + bullets7 +
           "@relay:7x\": invalid port \":7x\" after host\n"},
      {{},
       {"CORVALE_JOIN=cv1://hunter2@relay:1\n"},
       "bad join string: not a valid join string: parse \"cv1://" + bullets7 +
           "@relay:1\\n\": invalid control character in URL\n"},
      {{"http://hunter2@relay:1"}, {}, "bad join string: expected cv1:// scheme\n"},
      {{"cv1://hunter2@"}, {}, "bad join string: missing host:port\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunCorvale(c.args, Env(c.env));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos);
  }
  // The saved relay is untouched by a refused join string.
  EXPECT_EQ(ReadAll(ConfigFile()), "relay = \"old:1\"\nsecret = \"s\"\ntheme = \"gruvbox\"\n");
}

TEST_F(CorvaleProcess, FailedSignupIsReportedWithStatus2) {
  std::string closed_url;
  {
    HttpServer gone([](int, const std::string&) {});
    closed_url = gone.Url("/join");
  }
  HttpServer server([](int fd, const std::string& path) {
    if (path == "/notjoin")
      HttpServer::SendAll(fd, HttpServer::Response(200, "hello\n"));
    else
      HttpServer::SendAll(fd, HttpServer::Response(404, "no"));
  });
  struct Case {
    std::vector<std::string> args, env;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"-signup", closed_url}, {}, "signup failed: GET \"" + closed_url + "\": "},
      {{}, {"CORVALE_SIGNUP=" + server.Url("/missing")}, "signup failed: signup returned 404\n"},
      {{"--signup=" + server.Url("/notjoin")},
       {},
       "signup failed: signup body wasn't a join string: expected cv1:// scheme\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunCorvale(c.args, Env(c.env));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << o.err;
  }
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

// With stdin closed the interface cannot run: it returns an error, so the
// process ends with status 1 and shows what the entry did before handing over.
void ExpectInterfaceError(const Outcome& o) {
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.back(), '\n');
}

TEST_F(CorvaleProcess, AcceptedJoinStringIsSavedBeforeTheInterfaceStarts) {
  WriteConfig("relay = \"old:1\"\nsecret = \"s\"\ntheme = \"gruvbox\"\n");
  Outcome o = RunCorvale({"cv1://sek@127.0.0.1:9"}, Env());
  ExpectInterfaceError(o);
  EXPECT_EQ(ReadAll(ConfigFile()), "relay = \"127.0.0.1:9\"\nsecret = \"sek\"\ntheme = \"\"\n");

  HttpServer server([](int fd, const std::string&) {
    HttpServer::SendAll(fd, HttpServer::Response(200, "  cv1://fromsignup@127.0.0.1:9\r\n\r\n"));
  });
  o = RunCorvale({}, Env({"CORVALE_SIGNUP=" + server.Url("/")}));
  ExpectInterfaceError(o);
  EXPECT_EQ(ReadAll(ConfigFile()),
            "relay = \"127.0.0.1:9\"\nsecret = \"fromsignup\"\ntheme = \"\"\n");
}

}  // namespace
