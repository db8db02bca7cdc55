// corvale: the tunnel agent. Decides which relay to start with (command line,
// environment, sign-up URL, saved config, build defaults), then hands over to
// the interface until the user quits.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "cfg/config.h"
#include "cfg/fetch.h"
#include "cfg/startup.h"
#include "ui/run.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void Write(std::FILE* to, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

int Finish(const corvale::cfg::ExitWith& exit) {
  if (exit.forget_config) {
    if (auto path = corvale::cfg::Path()) std::remove(path->c_str());  // errors ignored
  }
  Write(stdout, exit.out);
  Write(stderr, exit.err);
  return exit.status;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cfg = corvale::cfg;
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "corvale";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  cfg::Step step = cfg::Decide(program, args, {Env("CORVALE_JOIN"), Env("CORVALE_SIGNUP")},
                               {CORVALE_DEFAULT_JOIN, CORVALE_DEFAULT_SIGNUP}, &cfg::Load);
  if (auto* fetch = std::get_if<cfg::FetchSignupThen>(&step)) {
    step = cfg::AfterSignup(cfg::FetchSignup(fetch->url), fetch->required);
  }
  if (auto* exit = std::get_if<cfg::ExitWith>(&step)) return Finish(*exit);

  const auto& start = std::get<cfg::StartWith>(step);
  if (start.save)
    (void)cfg::Save(*start.save);  // a config that cannot be saved does not stop the start

  corvale::ui::RunOptions options;
  options.InitialRelay = start.options.InitialRelay;
  options.InitialSecret = start.options.InitialSecret;
  options.StartingThemeName = start.options.StartingThemeName;
  if (corvale::Status s = corvale::ui::Run(options); !s) {
    Write(stderr, s.error().text() + "\n");
    return 1;
  }
  return 0;
}
