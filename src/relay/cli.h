// The relay's command line: flags written with one or two dashes, their value
// after "=" or as the next argument; parsing stops at the first positional.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "relay/relay.h"

namespace corvale::relay {

struct CommandLine {
  Options Opts;
  bool Help = false;         // -h / -help: print Usage and end successfully
  bool SecretGiven = false;  // -secret was on the command line
  // Where each -secret value sits: index into args and offset in that
  // argument, so the program can hide it from the process list.
  std::vector<std::pair<std::size_t, std::size_t>> SecretAt;
};

// args without the program name.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The usage listing, one line per flag, ending with a line end.
std::string Usage(std::string_view program);

}  // namespace corvale::relay
