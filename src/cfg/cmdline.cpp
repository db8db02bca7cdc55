/*
 * Turns a program's arguments into a CommandLine, or into an exit code and message text. Options
 * come first, with one or two dashes, and either "-name=value" or "-name value" for -signup; the
 * first argument that is not an option, or a bare "--", ends them, and the rest become positional.
 * A bad option exits with code 2 and the masked message plus usage; -h or -help exits with 0 and
 * usage alone.
 */
#include "cfg/cmdline.h"

#include <optional>

#include "cfg/join.h"

namespace corvale::cfg {
namespace {

// Only these exact spellings count, so "yes" or "on" gives nullopt and makes -logout fail.
std::optional<bool> ParseTruth(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

// An option error may quote a mistyped join string: mask it like any other.
CommandLineExit Fail(std::string_view program, const std::string& line) {
  return CommandLineExit{2, Mask(line) + "\n" + Usage(program)};
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program);
  out +=
      ":\n"
      "  -logout\n"
      "    \tdelete saved config and exit\n"
      "  -signup string\n"
      "    \tsignup URL \u2014 fetch a join string then save\n";
  return out;
}

std::variant<CommandLine, CommandLineExit> ParseCommandLine(std::string_view program,
                                                            const std::vector<std::string>& args) {
  CommandLine cl;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" has size 1, so it stops option parsing here and stays positional.
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional ("-" included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string> value;
    // "-signup=" gives an empty value that still counts as present, so the next argument is not
    // consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    if (name == "logout") {
      if (!value) {
        cl.logout = true;
        continue;
      }
      auto truth = ParseTruth(*value);
      if (!truth) {
        return Fail(program, "invalid boolean value \"" + *value + "\" for -logout: parse error");
      }
      cl.logout = *truth;
    } else if (name == "signup") {
      if (!value) {
        if (i == args.size()) return Fail(program, "flag needs an argument: -signup");
        // The next argument is taken even if it starts with a dash, e.g. "-signup -logout" sets
        // signup to "-logout".
        value = args[i++];
      }
      cl.signup = *value;
    } else if (name == "h" || name == "help") {
      return CommandLineExit{0, Usage(program)};
    } else {
      return Fail(program, "flag provided but not defined: -" + name);
    }
  }
  // After "--", i already points past it, so "--" itself is not kept.
  cl.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return cl;
}

}  // namespace corvale::cfg
