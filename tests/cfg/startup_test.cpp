/*
 * Table-driven tests pin down start-up in three stages. Usage and ParseCommandLine turn arguments
 * into either a CommandLine or a CommandLineExit. Decide combines the arguments, an Environment,
 * BuildDefaults and a config loader it may call into one Step. AfterSignup turns a fetched signup
 * body into a Step. Each row names the expected variant and only the fields that matter for it,
 * and every usage error embeds the full kUsage text, so a change to any option's help text breaks
 * many rows at once.
 */
#include <gtest/gtest.h>

#include "cfg/cmdline.h"
#include "cfg/startup.h"

namespace corvale::cfg {
namespace {

// Expected help text: options sorted by name, each followed by a tab-indented description line.
// Rows that expect a usage error append it after their message.
const std::string kUsage =
    "Usage of ./corvale:\n"
    "  -logout\n"
    "    \tdelete saved config and exit\n"
    "  -signup string\n"
    "    \tsignup URL \xE2\x80\x94 fetch a join string then save\n";

TEST(Usage, ListsOptionsAlphabeticallyWithTabLayout) {
  EXPECT_EQ(Usage("./corvale"), kUsage);
}

// One ParseCommandLine row. Fields after args keep their defaults unless a row spells them out in
// aggregate order, so {"logout_one_dash", {"-logout"}, true} sets only logout.
struct CmdCase {
  const char* name;
  std::vector<std::string> args;
  bool logout = false;
  std::string signup;
  std::vector<std::string> positional;
  int exit_status = -1;  // >= 0: parsing must end the process
  // Compared only when exit_status >= 0; it holds the whole error output, including the usage
  // text.
  std::string err;
};

class CommandLineTable : public ::testing::TestWithParam<CmdCase> {};

TEST_P(CommandLineTable, Parses) {
  const CmdCase& c = GetParam();
  auto r = ParseCommandLine("./corvale", c.args);
  // Rows with an exit status expect parsing to end the process: 0 with the usage text for -h and
  // --help, 2 for every error.
  if (c.exit_status >= 0) {
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(r));
    EXPECT_EQ(std::get<CommandLineExit>(r).status, c.exit_status);
    EXPECT_EQ(std::get<CommandLineExit>(r).err, c.err);
    return;
  }
  // gtest evaluates the streamed message only when the assertion fails, so std::get is reached
  // only when the result really is a CommandLineExit, and it then shows why parsing stopped.
  ASSERT_TRUE(std::holds_alternative<CommandLine>(r)) << std::get<CommandLineExit>(r).err;
  const CommandLine& cl = std::get<CommandLine>(r);
  EXPECT_EQ(cl.logout, c.logout);
  EXPECT_EQ(cl.signup, c.signup);
  EXPECT_EQ(cl.positional, c.positional);
}

// Rows fix the parsing rules. One or two dashes mean the same thing. A boolean takes a value only
// after "=", so "-logout false" leaves "false" positional. The last value wins: "-logout=true
// -logout=0" gives false. A string option takes the next argument even when it starts with a dash.
// "--" ends the options, and a lone "-" or any non-option stops parsing, so everything after it is
// positional. Help wins even after an option and before a later unknown one. An unknown option
// shaped like a join string is echoed with its secret masked, one mark per character: "s3" becomes
// two marks.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    ::testing::Values(
        CmdCase{"empty", {}}, CmdCase{"logout_one_dash", {"-logout"}, true},
        CmdCase{"logout_two_dashes", {"--logout"}, true},
        CmdCase{"logout_true", {"-logout=true"}, true}, CmdCase{"logout_T", {"-logout=T"}, true},
        CmdCase{"logout_false", {"-logout=true", "-logout=0"}, false},
        CmdCase{"logout_does_not_take_next", {"-logout", "false"}, true, "", {"false"}},
        CmdCase{"logout_bad_value",
                {"-logout=yes"},
                false,
                "",
                {},
                2,
                "invalid boolean value \"yes\" for -logout: parse error\n" + kUsage},
        CmdCase{"signup_equals", {"-signup=http://a/"}, false, "http://a/"},
        CmdCase{"signup_next", {"--signup", "http://a/", "j", "k"}, false, "http://a/", {"j", "k"}},
        CmdCase{"signup_takes_dash_value", {"-signup", "-logout"}, false, "-logout"},
        CmdCase{"signup_empty_equals", {"-signup="}, false, ""},
        CmdCase{"signup_missing",
                {"-signup"},
                false,
                "",
                {},
                2,
                "flag needs an argument: -signup\n" + kUsage},
        CmdCase{"double_dash_ends", {"--", "-logout"}, false, "", {"-logout"}},
        CmdCase{"lone_dash_positional", {"-", "-logout"}, false, "", {"-", "-logout"}},
        CmdCase{"stop_at_positional",
                {"cv1://s@h:1", "-logout"},
                false,
                "",
                {"cv1://s@h:1", "-logout"}},
        CmdCase{"empty_positional", {"", "x"}, false, "", {"", "x"}},
        CmdCase{"undefined",
                {"--bogus"},
                false,
                "",
                {},
                2,
                "flag provided but not defined: -bogus\n" + kUsage},
        CmdCase{"undefined_with_value",
                {"-x=1"},
                false,
                "",
                {},
                2,
                "flag provided but not defined: -x\n" + kUsage},
        CmdCase{"bad_syntax", {"---x"}, false, "", {}, 2, "bad flag syntax: ---x\n" + kUsage},
        CmdCase{"bad_syntax_equals", {"-=x"}, false, "", {}, 2, "bad flag syntax: -=x\n" + kUsage},
        CmdCase{"h", {"-h"}, false, "", {}, 0, kUsage},
        CmdCase{"help", {"--help"}, false, "", {}, 0, kUsage},
        CmdCase{"help_after_option", {"-logout", "-help", "--bogus"}, false, "", {}, 0, kUsage},
        CmdCase{"undefined_quoting_join_is_masked",
                {"-cv1://s3@h"},
                false,
                "",
                {},
                2,
                "flag provided but not defined: -cv1://\u2022\u2022@h\n" + kUsage}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- start-up decision ----

enum class Kind { kExit, kStart, kFetch };

// One Decide row. The trailing field comments say which Kind reads each field; other fields are
// ignored for that row. saved feeds the fake loader, and rows build env and defaults as a join
// string followed by a signup URL.
struct DecideCase {
  const char* name;
  std::vector<std::string> args;
  Environment env;
  std::optional<Config> saved;  // nullopt: loading fails
  BuildDefaults defaults;
  Kind kind;
  StartOptions options;        // kStart
  std::optional<Config> save;  // kStart
  std::string fetch_url;       // kFetch
  bool fetch_required = true;  // kFetch
  int status = 0;              // kExit
  std::string out, err;        // kExit
  bool forget = false;         // kExit
  bool may_load = true;        // false: the saved config must not be read
};

class DecideTable : public ::testing::TestWithParam<DecideCase> {};

TEST_P(DecideTable, ChoosesBySourcePrecedence) {
  const DecideCase& c = GetParam();
  int loads = 0;
  // The fake loader counts its calls and returns an Error when saved is nullopt. Rows can
  // therefore test both the fallback after a failed load and that a higher-precedence source never
  // reads the saved config.
  auto load = [&]() -> Result<Config> {
    ++loads;
    if (!c.saved) return Error("open config.toml: No such file or directory");
    return *c.saved;
  };
  Step step = Decide("./corvale", c.args, c.env, c.defaults, load);
  if (!c.may_load) {
    EXPECT_EQ(loads, 0);
  }
  // A row may load at most once; may_load=false tightens this to zero.
  EXPECT_LE(loads, 1);

  // Only the fields belonging to the expected kind are compared.
  switch (c.kind) {
    case Kind::kExit: {
      ASSERT_TRUE(std::holds_alternative<ExitWith>(step));
      const auto& e = std::get<ExitWith>(step);
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.out, c.out);
      EXPECT_EQ(e.err, c.err);
      EXPECT_EQ(e.forget_config, c.forget);
      break;
    }
    case Kind::kStart: {
      ASSERT_TRUE(std::holds_alternative<StartWith>(step));
      const auto& s = std::get<StartWith>(step);
      EXPECT_EQ(s.options, c.options);
      EXPECT_EQ(s.save, c.save);
      break;
    }
    case Kind::kFetch: {
      ASSERT_TRUE(std::holds_alternative<FetchSignupThen>(step));
      const auto& f = std::get<FetchSignupThen>(step);
      EXPECT_EQ(f.url, c.fetch_url);
      EXPECT_EQ(f.required, c.fetch_required);
      break;
    }
  }
}

// kJoin must yield kJoinOpts: the relay comes from the part after '@', the secret from the part
// before it, and the third field is empty. A join-string start also asks for the same triple to be
// saved, while a start from kSaved carries all three saved fields and saves nothing.
const Config kSaved{"saved:1", "savedsecret", "gruvbox"};
const std::string kJoin = "cv1://sek@relay:7777";
const StartOptions kJoinOpts{"relay:7777", "sek", ""};
const Config kJoinSave{"relay:7777", "sek", ""};

// Aggregate-initialises the first six fields, then sets only the kStart fields; every other field
// keeps its default.
DecideCase Start(const char* name, std::vector<std::string> args, Environment env,
                 std::optional<Config> saved, BuildDefaults defaults, StartOptions opts,
                 std::optional<Config> save) {
  DecideCase c{name,        std::move(args), std::move(env), std::move(saved), std::move(defaults),
               Kind::kStart};
  c.options = std::move(opts);
  c.save = std::move(save);
  return c;
}

DecideCase Fetch(const char* name, std::vector<std::string> args, Environment env,
                 std::optional<Config> saved, BuildDefaults defaults, std::string url,
                 bool required) {
  DecideCase c{name,        std::move(args), std::move(env), std::move(saved), std::move(defaults),
               Kind::kFetch};
  c.fetch_url = std::move(url);
  c.fetch_required = required;
  return c;
}

// Every exit row offers kSaved yet forbids loading, because parse errors, help, logout and bad
// join strings must be settled before the saved config is touched. A row that needs loading
// patches these fields afterwards.
DecideCase Exit(const char* name, std::vector<std::string> args, Environment env,
                BuildDefaults defaults, int status, std::string out, std::string err,
                bool forget = false) {
  DecideCase c{name, std::move(args), std::move(env), kSaved, std::move(defaults), Kind::kExit};
  c.status = status;
  c.out = std::move(out);
  c.err = std::move(err);
  c.forget = forget;
  c.may_load = false;
  return c;
}

// Wraps Start and Fetch rows whose answer comes from a source ranked above the saved config.
DecideCase NoLoad(DecideCase c) {
  c.may_load = false;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecideTable,
    ::testing::Values(
        Start("nothing_at_all", {}, {}, std::nullopt, {}, {}, std::nullopt),
        NoLoad(Start("positional_join", {kJoin}, {}, kSaved, {}, kJoinOpts, kJoinSave)),
        NoLoad(Start("join_beats_signup_option", {"-signup", "http://s/", kJoin}, {}, kSaved, {},
                     kJoinOpts, kJoinSave)),
        NoLoad(Start("positional_beats_env_join", {kJoin}, {"cv1://x@other:1", "http://s/"}, kSaved,
                     {}, kJoinOpts, kJoinSave)),
        NoLoad(Start("env_join", {}, {kJoin, "http://s/"}, kSaved, {}, kJoinOpts, kJoinSave)),
        NoLoad(Start("second_positional_ignored", {kJoin, "cv1://x@other:1"}, {}, kSaved, {},
                     kJoinOpts, kJoinSave)),
        NoLoad(Start("option_after_positional_is_positional", {kJoin, "-logout"}, {}, kSaved, {},
                     kJoinOpts, kJoinSave)),
        NoLoad(Start("logout_false_then_join", {"-logout=false", kJoin}, {}, kSaved, {}, kJoinOpts,
                     kJoinSave)),
        NoLoad(Fetch("empty_positional_skips_env_join", {""}, {kJoin, "http://env/"}, kSaved, {},
                     "http://env/", true)),
        Start("empty_positional_falls_to_saved", {""}, {kJoin, ""}, kSaved, {},
              {"saved:1", "savedsecret", "gruvbox"}, std::nullopt),
        NoLoad(Fetch("signup_option", {"-signup", "http://opt/"}, {"", "http://env/"}, kSaved, {},
                     "http://opt/", true)),
        NoLoad(Fetch("signup_option_equals", {"--signup=http://opt/"}, {}, kSaved, {},
                     "http://opt/", true)),
        NoLoad(Fetch("empty_signup_option_uses_env", {"-signup="}, {"", "http://env/"}, kSaved, {},
                     "http://env/", true)),
        NoLoad(Fetch("signup_beats_defaults", {}, {"", "http://env/"}, std::nullopt,
                     {kJoin, "http://def/"}, "http://env/", true)),
        Start("saved_config", {}, {}, kSaved, {kJoin, "http://def/"},
              {"saved:1", "savedsecret", "gruvbox"}, std::nullopt),
        Start("saved_with_empty_relay_is_none", {}, {}, Config{"", "s", "gruvbox"}, {}, {},
              std::nullopt),
        Start("saved_empty_relay_then_default_join", {}, {}, Config{"", "s", "gruvbox"},
              {kJoin, ""}, kJoinOpts, kJoinSave),
        Start("load_error_then_default_join", {}, {}, std::nullopt, {kJoin, "http://def/"},
              kJoinOpts, kJoinSave),
        Fetch("default_signup_last", {}, {}, std::nullopt, {"", "http://def/"}, "http://def/",
              false),
        [] {
          // The default join is reached only after the load fails, so this row clears saved and
          // allows the load. The one-character secret "s" shows as one mark in the error.
          DecideCase c =
              Exit("bad_default_join", {}, {}, {"cv1://s@h:x", ""}, 2, "",
                   "bad join string: not a valid join string: parse \"cv1://\u2022@h:x\": "
                   "invalid port \":x\" after host\n");
          c.saved = std::nullopt;
          c.may_load = true;
          return c;
        }(),
        Exit("bad_positional_masked", {"cv1://hunter2@relay:77x7"}, {}, {}, 2, "",
             "bad join string: not a valid join string: parse "
             "\"cv1://\u2022\u2022\u2022\u2022\u2022\u2022\u2022@relay:77x7\": invalid port "
             "\":77x7\" after host\n"),
        Exit("env_join_trailing_newline", {}, {"cv1://s@h:1\n", ""}, {}, 2, "",
             "bad join string: not a valid join string: parse \"cv1://\u2022@h:1\\n\": "
             "invalid control character in URL\n"),
        Exit("http_join", {"http://relay:1"}, {}, {}, 2, "",
             "bad join string: expected cv1:// scheme\n"),
        Exit("missing_host", {"cv1://SECRET@"}, {}, {}, 2, "",
             "bad join string: missing host:port\n"),
        Exit("double_dash_then_dash_arg", {"--", "-logout"}, {}, {}, 2, "",
             "bad join string: expected cv1:// scheme\n"),
        Exit("logout_with_join", {"-logout", kJoin}, {kJoin, "http://s/"}, {kJoin, ""}, 0,
             "forgot saved relay\n", "", true),
        Exit("help", {"-h", kJoin}, {}, {}, 0, "", kUsage),
        Exit("undefined", {"--bogus", kJoin}, {}, {}, 2, "",
             "flag provided but not defined: -bogus\n" + kUsage),
        Exit("missing_value", {"-signup"}, {kJoin, ""}, {}, 2, "",
             "flag needs an argument: -signup\n" + kUsage)),
    [](const auto& info) { return std::string(info.param.name); });

// body is the fetch outcome, either the response text or the fetch error; required mirrors the
// flag carried by FetchSignupThen.
struct SignupCase {
  const char* name;
  Result<std::string> body;
  bool required;
  Kind kind;
  StartOptions options;
  std::optional<Config> save;
  std::string err;
};

class AfterSignupTable : public ::testing::TestWithParam<SignupCase> {};

TEST_P(AfterSignupTable, StartsOrReports) {
  const SignupCase& c = GetParam();
  Step step = AfterSignup(c.body, c.required);
  // Every failure path must exit with status 2 and print nothing on stdout.
  if (c.kind == Kind::kExit) {
    ASSERT_TRUE(std::holds_alternative<ExitWith>(step));
    EXPECT_EQ(std::get<ExitWith>(step).status, 2);
    EXPECT_EQ(std::get<ExitWith>(step).out, "");
    EXPECT_EQ(std::get<ExitWith>(step).err, c.err);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<StartWith>(step));
  EXPECT_EQ(std::get<StartWith>(step).options, c.options);
  EXPECT_EQ(std::get<StartWith>(step).save, c.save);
}

// When required is true, a fetch error or a body that is not a join string ends with "signup
// failed: ", and empty or whitespace-only bodies report the missing scheme. The secret in a bad
// body is masked: "abc" becomes three marks. When required is false, the same failures start with
// empty options and save nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterSignupTable,
    ::testing::Values(
        SignupCase{"ok", std::string(kJoin), true, Kind::kStart, kJoinOpts, kJoinSave, ""},
        SignupCase{"ok_from_default", std::string(kJoin), false, Kind::kStart, kJoinOpts, kJoinSave,
                   ""},
        SignupCase{"status",
                   Error("signup returned 404"),
                   true,
                   Kind::kExit,
                   {},
                   std::nullopt,
                   "signup failed: signup returned 404\n"},
        SignupCase{"not_a_join",
                   std::string("hello"),
                   true,
                   Kind::kExit,
                   {},
                   std::nullopt,
                   "signup failed: signup body wasn't a join string: expected cv1:// scheme\n"},
        SignupCase{"empty_body",
                   std::string(""),
                   true,
                   Kind::kExit,
                   {},
                   std::nullopt,
                   "signup failed: signup body wasn't a join string: expected cv1:// scheme\n"},
        SignupCase{"blank_body",
                   std::string(" \t\n "),
                   true,
                   Kind::kExit,
                   {},
                   std::nullopt,
                   "signup failed: signup body wasn't a join string: expected cv1:// scheme\n"},
        SignupCase{"bad_body_masked",
                   std::string("cv1://abc@h:1x"),
                   true,
                   Kind::kExit,
                   {},
                   std::nullopt,
                   "signup failed: signup body wasn't a join string: not a valid join string: "
                   "parse \"cv1://\u2022\u2022\u2022@h:1x\": invalid port \":1x\" after host\n"},
        SignupCase{"default_failure_ignored",
                   Error("signup returned 500"),
                   false,
                   Kind::kStart,
                   {},
                   std::nullopt,
                   ""},
        SignupCase{"default_bad_body_ignored",
                   std::string("nope"),
                   false,
                   Kind::kStart,
                   {},
                   std::nullopt,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvale::cfg
