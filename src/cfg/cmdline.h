// The agent's command line: options first (-x or --x, value after "=" or as
// the next argument), parsing stops at the first positional or at "--".
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvale::cfg {

struct CommandLine {
  bool logout = false;
  std::string signup;
  std::vector<std::string> positional;  // everything after the options
};

// The command line could not be used: print `err` and end with `status`
// (0 for -h/-help, 2 for a bad option).
struct CommandLineExit {
  int status = 2;
  std::string err;
};

// `args` excludes the program name; `program` is argv[0], shown in the usage.
std::variant<CommandLine, CommandLineExit> ParseCommandLine(std::string_view program,
                                                            const std::vector<std::string>& args);

// The usage listing, options in alphabetical order.
std::string Usage(std::string_view program);

}  // namespace corvale::cfg
