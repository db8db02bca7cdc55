/*
 * Chooses the agent's first step in a fixed order of precedence. The order is: a command-line
 * exit, logout, a join string from the command line or CORVALE_JOIN, a sign-up URL from the
 * command line or CORVALE_SIGNUP, the saved config, the build-time join and then sign-up defaults,
 * and finally a start with no relay. A join string becomes a StartWith that also saves the config.
 * A sign-up URL becomes FetchSignupThen, and AfterSignup later turns the fetched body into that
 * same StartWith or into a failure.
 */
#include "cfg/startup.h"

#include "cfg/cmdline.h"
#include "cfg/join.h"
#include "cfg/text.h"
#include "common/text.h"

namespace corvale::cfg {
namespace {

Step StartFromJoin(const Join& join) {
  StartWith start;
  start.options.InitialRelay = join.relay;
  start.options.InitialSecret = join.secret;
  start.options.InitialRelayKey = join.relayKey;
  start.save = Config{join.relay, join.secret, "", join.relayKey};
  return start;
}

// A join string accepted at start is used and saved with an empty theme.
Step ApplyJoin(std::string_view text) {
  auto join = ParseJoin(text);
  if (!join)
    return ExitWith{2, "", Sanitize(Mask("bad join string: " + join.error().text())) + "\n"};
  return StartFromJoin(*join);
}

}  // namespace

Step Decide(std::string_view program, const std::vector<std::string>& args, const Environment& env,
            const BuildDefaults& defaults, const std::function<Result<Config>()>& load_saved) {
  auto parsed = ParseCommandLine(program, args);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed))
    return ExitWith{exit->status, "", exit->err};
  const CommandLine& cl = std::get<CommandLine>(parsed);

  if (cl.logout) return ExitWith{0, "forgot saved relay\n", "", true};

  // An empty first positional still counts as given: CORVALE_JOIN is not read.
  const std::string& join = cl.positional.empty() ? env.join : cl.positional.front();
  const std::string& signup = cl.signup.empty() ? env.signup : cl.signup;

  if (!join.empty()) return ApplyJoin(join);
  if (!signup.empty()) return FetchSignupThen{signup, true};

  // A failed load is treated like a saved config without a relay: both fall through to the build
  // defaults.
  Result<Config> saved = load_saved ? load_saved() : Result<Config>(Error("no saved config"));
  if (saved && !saved->Relay.empty()) {
    // The saved config starts the agent as it is and is not saved again, since save stays empty.
    return StartWith{StartOptions{saved->Relay, saved->Secret, saved->Theme, saved->RelayKey},
                     std::nullopt};
  }
  if (!defaults.join.empty()) return ApplyJoin(defaults.join);
  if (!defaults.signup.empty()) return FetchSignupThen{defaults.signup, false};
  return StartWith{};
}

Step AfterSignup(const Result<std::string>& body, bool required) {
  Status failure;
  if (!body) {
    failure = body.error();
  } else if (TrimSpace(*body).empty()) {
    // Nothing to parse: say what was expected rather than how parsing failed.
    failure = Error::Wrap("signup body wasn't a join string", Error("expected cv1:// scheme"));
  } else if (auto join = ParseJoin(*body); !join) {
    failure = Error::Wrap("signup body wasn't a join string", join.error());
  } else {
    return StartFromJoin(*join);
  }
  // A failed sign-up from the build default is not an error; the agent starts with no relay.
  if (!required) return StartWith{};
  return ExitWith{2, "", Sanitize(Mask("signup failed: " + failure.error().text())) + "\n"};
}

}  // namespace corvale::cfg
