// The agent's instance id: random, made once per configuration folder and
// kept in a small file of its own beside config.toml (whose bytes it leaves
// alone). The encrypted link carries it, so the relay can tell a restarted
// agent from another machine that uses the same name.
#pragma once

#include <string>

#include "common/error.h"

namespace corvale::cfg {

// 32 lower-case hexadecimal digits.
std::string NewInstanceId();

// The id kept in <config folder>/instance-id, created when missing.
Result<std::string> InstanceId();

// The same on an explicit file path (its folder must exist).
Result<std::string> InstanceIdAt(const std::string& path);

}  // namespace corvale::cfg
