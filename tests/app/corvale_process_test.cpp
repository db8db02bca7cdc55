// Runs the corvale binary with a private HOME and checks what it prints,
// where it exits and what it leaves in the config folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cfg/cmdline.h"
#include "support/http_server.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using corvale::testing::HttpServer;

using Outcome = corvale::testing::RunOutcome;
using corvale::testing::ReadAll;

// Starts the binary with exactly `env`, collects its output and waits for it.
Outcome RunCorvale(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The env list is the whole environment given to the child process; nothing is inherited from
  // the test runner.
  return corvale::testing::RunToEnd(CORVALE_EXE, args, env);
}

// Each test gets a fresh temporary directory, with the home folder created before the test body
// runs.
class CorvaleProcess : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "home"); }

  // A clean environment: a private HOME, nothing else that could steer the start.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // HOME points inside the temporary root, so any config the binary writes lands there. PATH
    // holds only system directories.
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  fs::path ConfigFile() const { return root_ / "home/.config/corvale-lite/config.toml"; }
  void WriteConfig(const std::string& text) const {
    fs::create_directories(ConfigFile().parent_path());
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(ConfigFile(), std::ios::binary) << text;
  }

  // dir_ is declared before root_, so it is built first; root_'s initializer reads dir_.path().
  corvale::testing::TempDir dir_;
  fs::path root_ = dir_.path();
};

// Built with the same function as the binary's usage text, so the comparisons below are exact.
const std::string kUsage = corvale::cfg::Usage(CORVALE_EXE);

TEST_F(CorvaleProcess, HelpPrintsUsageAndSucceeds) {
  // A join string is passed too: every help spelling must still print only the usage, on stderr,
  // and exit 0.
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
  // An unknown flag, a missing value and a bad boolean each expect their error line, then the
  // usage text, and status 2.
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
  // A join string is given both as an argument and in CORVALE_JOIN, yet -logout still only deletes
  // the file.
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
  // This environment has no HOME at all, and the exit status is still 0.
  o = RunCorvale({"-logout"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "forgot saved relay\n");
}

TEST_F(CorvaleProcess, BadJoinStringIsReportedMaskedWithStatus2) {
  WriteConfig("relay = \"old:1\"\nsecret = \"s\"\ntheme = \"gruvbox\"\n");
  // The seven-character secret appears as seven bullets in each expected message.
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
    // The secret must not appear anywhere on stderr, whichever way it was supplied.
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos);
  }
  // The saved relay is untouched by a refused join string.
  EXPECT_EQ(ReadAll(ConfigFile()), "relay = \"old:1\"\nsecret = \"s\"\ntheme = \"gruvbox\"\n");
}

TEST_F(CorvaleProcess, FailedSignupIsReportedWithStatus2) {
  std::string closed_url;
  {
    // The server is destroyed at the end of this block, so its URL names a port with nothing
    // listening. The error text after the prefix is not fixed, so only the prefix is checked.
    HttpServer gone([](int, const std::string&) {});
    closed_url = gone.Url("/join");
  }
  // Only /notjoin returns 200, with a body that is not a join string; every other path gets 404.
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
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << o.err;
  }
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

// With stdin closed the interface cannot run: it returns an error, so the
// process ends with status 1 and shows what the entry did before handing over.
void ExpectInterfaceError(const Outcome& o) {
  // Only the status and the form of stderr (non-empty, ending in a newline) are checked, not the
  // message itself.
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.back(), '\n');
}

TEST_F(CorvaleProcess, AcceptedJoinStringIsSavedBeforeTheInterfaceStarts) {
  WriteConfig("relay = \"old:1\"\nsecret = \"s\"\ntheme = \"gruvbox\"\n");
  Outcome o = RunCorvale({"cv1://sek@127.0.0.1:9"}, Env());
  ExpectInterfaceError(o);
  // The old file is replaced, and theme is written empty even though the old file held gruvbox.
  EXPECT_EQ(ReadAll(ConfigFile()), "relay = \"127.0.0.1:9\"\nsecret = \"sek\"\ntheme = \"\"\n");

  HttpServer server([](int fd, const std::string&) {
    // The body has leading spaces and trailing CRLFs; the expected file shows they are trimmed
    // from the saved secret.
    HttpServer::SendAll(fd, HttpServer::Response(200, "  cv1://fromsignup@127.0.0.1:9\r\n\r\n"));
  });
  o = RunCorvale({}, Env({"CORVALE_SIGNUP=" + server.Url("/")}));
  ExpectInterfaceError(o);
  EXPECT_EQ(ReadAll(ConfigFile()),
            "relay = \"127.0.0.1:9\"\nsecret = \"fromsignup\"\ntheme = \"\"\n");
}

}  // namespace
