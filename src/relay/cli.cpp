/*
 * Turns the relay's arguments into Options: one or two dashes, a value after = or in the next
 * argument, and flags ending at the first positional or "--". Each value is checked as it is set,
 * and the first bad one ends parsing with an error. Every secret's position is recorded so the
 * caller can find it among the arguments. Usage returns the matching help text.
 */
#include "relay/cli.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include "net/address.h"

namespace corvale::relay {
namespace {

bool parseUint(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  // The whole string must be digits: from_chars takes no sign or space, and a trailing character
  // or a value over max fails.
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

// "90" (seconds), "500ms", "30s", "10m" or "2h"; at most a day.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  struct Unit {
    std::string_view suffix;
    std::uint64_t ms;
  };
  static const Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  std::uint64_t per = 1000;
  // "ms" must be tried before "s" and "m", or "500ms" would lose only its s and fail as "500m"; a
  // bare number keeps per at seconds.
  for (const Unit& u : kUnits) {
    if (s.ends_with(u.suffix)) {
      s.remove_suffix(u.suffix.size());
      per = u.ms;
      break;
    }
  }
  constexpr std::uint64_t kDay = 86400000;
  std::uint64_t n = 0;
  // Comparing n with kDay / per bounds the product without overflow: "24h" gives 24 against 24 and
  // passes, while "25h" and "1441m" fail; an empty number, as in "ms", fails parseUint.
  if (!parseUint(s, kDay, n) || n > kDay / per) return std::nullopt;
  return std::chrono::milliseconds(n * per);
}

Error badValue(std::string_view value, std::string_view flag, std::string_view why) {
  return Error("invalid value \"" + std::string(value) + "\" for flag -" + std::string(flag) +
               ": " + std::string(why));
}

Status setFlag(Options& o, std::string_view name, std::string_view v) {
  if (name == "listen") {
    std::string host;
    std::uint16_t port = 0;
    // The address is only checked; the text as given is stored, not the split host and port.
    if (!net::SplitHostPort(v, host, port)) return badValue(v, name, "want HOST:PORT");
    o.Listen = std::string(v);
  } else if (name == "metrics") {
    std::string host;
    std::uint16_t port = 0;
    if (!net::SplitHostPort(v, host, port)) return badValue(v, name, "want HOST:PORT");
    o.MetricsListen = std::string(v);
  } else if (name == "public-host") {
    o.PublicHost = std::string(v);
  } else if (name == "secret") {
    o.Secret = std::string(v);
  } else if (name == "bind") {
    o.Bind = std::string(v);
  } else if (name == "ports") {
    auto dash = v.find('-');
    std::optional<std::uint16_t> lo, hi;
    // Without a dash, lo and hi stay empty and the check below refuses the value; LOW of at least
    // 1 with HIGH not below it keeps both in 1..65535.
    if (dash != std::string_view::npos) {
      lo = net::ParsePort(v.substr(0, dash));
      hi = net::ParsePort(v.substr(dash + 1));
    }
    if (!lo || !hi || *lo == 0 || *lo > *hi) {
      return badValue(v, name, "want LOW-HIGH with 1 <= LOW <= HIGH <= 65535");
    }
    o.PortLow = *lo;
    o.PortHigh = *hi;
  } else if (name == "grace") {
    auto d = parseDuration(v);
    if (!d) return badValue(v, name, "want a duration such as 10m, 90s or 0, at most 24h");
    o.Grace = *d;
  } else if (name == "max-tunnels") {
    std::uint64_t n = 0;
    if (!parseUint(v, 1000000, n) || n == 0) return badValue(v, name, "want a number from 1");
    o.MaxTunnels = static_cast<std::uint32_t>(n);
  } else if (name == "max-conns-per-address") {
    std::uint64_t n = 0;
    if (!parseUint(v, 1000000, n) || n == 0) return badValue(v, name, "want a number from 1");
    o.MaxConnsPerAddress = static_cast<std::size_t>(n);
  } else if (name == "threads") {
    std::uint64_t n = 0;
    if (!parseUint(v, 1024, n) || n == 0) return badValue(v, name, "want a number from 1 to 1024");
    o.Threads = static_cast<std::size_t>(n);
  }
  return {};
}

// Lists only the flags that take a value; allow-plaintext and help are handled before this check.
bool known(std::string_view name) {
  return name == "listen" || name == "public-host" || name == "secret" || name == "bind" ||
         name == "ports" || name == "max-tunnels" || name == "max-conns-per-address" ||
         name == "grace" || name == "metrics" || name == "threads";
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or an argument without a leading dash ends flag parsing, and nothing after it is
    // read.
    if (a.size() < 2 || a[0] != '-') break;  // first positional ends the flags
    if (a == "--") break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // A third dash or an empty name, as in "---x" or "-=1", is a syntax error.
    if (a.empty() || a[0] == '-' || a[0] == '=') return Error("bad flag syntax: " + args[i]);
    std::string_view name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cl.Help = true;
      // Help returns at once, so later arguments are not checked.
      return cl;
    }
    if (name == "allow-plaintext") {
      // A switch: on by itself, or =true / =false.
      if (hasValue && value != "true" && value != "false" && value != "1" && value != "0") {
        return badValue(value, name, "want true or false");
      }
      // A switch never takes the next argument, so "-allow-plaintext false" turns it on and stops
      // at the positional "false".
      cl.Opts.AllowPlaintext = !hasValue || value == "true" || value == "1";
      continue;
    }
    if (!known(name)) return Error("flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + std::string(name));
      // i moves to the value's argument, so the SecretAt entry below points at the argument
      // holding the secret.
      value = args[++i];
    }
    if (auto st = setFlag(cl.Opts, name, value); !st) return st.error();
    if (name == "secret") {
      cl.SecretGiven = true;
      // The offset is where the secret starts in that argument: "-secret=abc" gives 11 - 3 = 8,
      // and a separate argument gives 0. Each -secret adds an entry, though only the last value is
      // kept.
      cl.SecretAt.emplace_back(i, hasValue ? args[i].size() - value.size() : 0);
    }
  }
  return cl;
}

// Flags are listed in alphabetical order of name, each with its type and an indented description.
std::string Usage(std::string_view program) {
  std::string u = "Usage of " + std::string(program) + ":\n";
  u += "  -allow-plaintext\n"
       "    \talso serve agents that use the plaintext cv1:// join string, printed as the\n"
       "    \tsecond line (their secret and traffic cross the network unencrypted)\n"
       "  -bind string\n"
       "    \taddress for public ports (default: all addresses)\n"
       "  -grace duration\n"
       "    \thow long an agent that left keeps its public ports reserved for its return,\n"
       "    \tsuch as 90s, 10m or 1h; 0 frees them at once (default 10m)\n"
       "  -listen string\n"
       "    \tcontrol address agents connect to (default \"0.0.0.0:7777\")\n"
       "  -max-conns-per-address int\n"
       "    \tpublic connections one source address may hold on one tunnel (default 64)\n"
       "  -max-tunnels int\n"
       "    \tpublic ports one agent may hold (default 64)\n"
       "  -metrics string\n"
       "    \tHOST:PORT where GET /metrics answers in the Prometheus text format (default:\n"
       "    \toff; it names agents and ports, so keep it on a private address)\n"
       "  -ports string\n"
       "    \tpublic ports agents may ask for, LOW-HIGH (default \"1024-65535\")\n"
       "  -public-host string\n"
       "    \thost named in the join string and in bound addresses (default: the listen host\n"
       "    \tin the join string, the -bind address else the listen host in bound addresses;\n"
       "    \tthis machine's host name where those are all addresses)\n"
       "  -secret string\n"
       "    \tshared secret agents must present (default: $CORVALE_RELAY_SECRET, else one\n"
       "    \tgenerated once and kept in corvale-lite/relay.toml under the config directory;\n"
       "    \tprefer those: an argument is readable by every local user until it is hidden)\n"
       "  -threads int\n"
       "    \tevent-loop threads; each agent and its public ports stay on one (default: the\n"
       "    \tnumber of cores)\n";
  return u;
}

}  // namespace corvale::relay
