// corvale: the tunnel agent. Decides which relay to start with (command line,
// environment, sign-up URL, saved config, build defaults), then hands over to
// the interface until the user quits.
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#endif

#include "cfg/config.h"
#include "cfg/fetch.h"
#include "cfg/startup.h"
#include "sys/process.h"
#include "sys/sys.h"
#include "ui/run.h"

namespace {

std::string Env(const char* name) {
  return corvale::sys::GetEnv(name).value_or("");
}

// The arguments as UTF-8. On Windows argv holds the ANSI code page's bytes,
// which would garble a pasted non-ASCII secret, so read the wide command line.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
      std::string s(static_cast<size_t>(len > 0 ? len : 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), len, nullptr, nullptr);
      s.resize(s.size() - 1);  // the converted terminator
      out.push_back(std::move(s));
    }
    LocalFree(wide);
    if (!out.empty()) return out;
  }
#endif
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

void Write(std::FILE* to, const std::string& text) {
  if (text.empty()) return;
#ifdef _WIN32
  // A console shows UTF-16 whatever its code page; anything else gets the
  // bytes as on every platform (binary mode: no CR added before each LF).
  std::fflush(to);
  HANDLE h = GetStdHandle(to == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  _setmode(_fileno(to), _O_BINARY);
#endif
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The secret of a join string given as an argument, hidden from the process
// list once the arguments have been copied out.
void HideJoinSecrets(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i] != nullptr ? argv[i] : "";
    const auto scheme = a.find("://");
    if (scheme == std::string_view::npos || a.substr(0, 3) != "cv1") continue;
    const auto authority = scheme + 3;
    const auto at = a.substr(0, a.find_first_of("/?#", authority)).rfind('@');
    if (at == std::string_view::npos || at < authority) continue;
    corvale::sys::HideArgument(argv[i], authority, at - authority);
  }
}

int Finish(const corvale::cfg::ExitWith& exit) {
  if (exit.forget_config) (void)corvale::cfg::Forget();  // nothing saved is nothing to forget
  Write(stdout, exit.out);
  Write(stderr, exit.err);
  return exit.status;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cfg = corvale::cfg;
  corvale::sys::DisableCoreDumps();  // the process holds the secret
  corvale::sys::KeepDataBuffers();
  std::vector<std::string> args = Arguments(argc, argv);
  HideJoinSecrets(argc, argv);
  std::string program = args.empty() ? "corvale" : args.front();
  if (!args.empty()) args.erase(args.begin());

  cfg::Step step = cfg::Decide(program, args, {Env("CORVALE_JOIN"), Env("CORVALE_SIGNUP")},
                               {CORVALE_DEFAULT_JOIN, CORVALE_DEFAULT_SIGNUP}, &cfg::Load);
  if (auto* fetch = std::get_if<cfg::FetchSignupThen>(&step)) {
    step = cfg::AfterSignup(cfg::FetchSignup(fetch->url), fetch->required);
  }
  if (auto* exit = std::get_if<cfg::ExitWith>(&step)) return Finish(*exit);

  const auto& start = std::get<cfg::StartWith>(step);
  // Saved tunnels belong to the relay that granted their ports: a join string
  // for that same relay keeps them.
  std::vector<cfg::SavedTunnel> tunnels;
  if (!start.options.InitialRelay.empty()) {
    if (auto saved = cfg::Load(); saved && saved->Relay == start.options.InitialRelay)
      tunnels = saved->Tunnels;
  }
  if (start.save) {
    cfg::Config save = *start.save;
    save.Tunnels = tunnels;
    (void)cfg::Save(save);  // a config that cannot be saved does not stop the start
  }

  corvale::ui::RunOptions options;
  options.InitialRelay = start.options.InitialRelay;
  options.InitialSecret = start.options.InitialSecret;
  options.InitialRelayKey = start.options.InitialRelayKey;
  options.StartingThemeName = start.options.StartingThemeName;
  options.Tunnels = std::move(tunnels);
  if (corvale::Status s = corvale::ui::Run(options); !s) {
    Write(stderr, s.error().text() + "\n");
    return 1;
  }
  return 0;
}
