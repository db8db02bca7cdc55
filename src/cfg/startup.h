// The start-up decision: which relay and secret the agent starts with, given
// the command line, the environment, the saved config and the build-time
// defaults. Pure: the caller performs the effects a Step asks for (fetch,
// save, print, delete the saved file, exit).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cfg/config.h"
#include "common/error.h"

namespace corvale::cfg {

// What the interface starts with.
struct StartOptions {
  std::string InitialRelay;
  std::string InitialSecret;
  std::string StartingThemeName;
  std::string InitialRelayKey{};  // empty: plaintext link

  bool operator==(const StartOptions&) const = default;
};

struct Environment {
  std::string join;    // CORVALE_JOIN (empty when unset)
  std::string signup;  // CORVALE_SIGNUP (empty when unset)
};

struct BuildDefaults {
  std::string join;
  std::string signup;
};

// End the process: delete the saved file first if asked, print `out` to
// standard output and `err` to standard error, exit with `status`.
struct ExitWith {
  int status = 0;
  std::string out;
  std::string err;
  bool forget_config = false;
};

// Start the interface with `options`, after saving `save` if set (a failed
// save does not stop the start).
struct StartWith {
  StartOptions options;
  std::optional<Config> save;
};

// Fetch the sign-up URL, then hand the outcome to AfterSignup. `required`:
// the URL came from the command line or the environment, so a failure ends
// the start; otherwise it came from the build default and failure is ignored.
struct FetchSignupThen {
  std::string url;
  bool required = true;
};

using Step = std::variant<ExitWith, StartWith, FetchSignupThen>;

// `args` excludes the program name. `load_saved` is called only when the
// saved config is needed.
Step Decide(std::string_view program, const std::vector<std::string>& args, const Environment& env,
            const BuildDefaults& defaults, const std::function<Result<Config>()>& load_saved);

// The step after a sign-up fetch: start with the fetched join string, or
// report the failure ("signup failed: ...", status 2) when it was required.
Step AfterSignup(const Result<std::string>& body, bool required);

}  // namespace corvale::cfg
