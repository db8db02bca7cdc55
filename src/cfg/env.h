// Environment variables as UTF-8 text on every platform.
#pragma once

#include <optional>
#include <string>

namespace corvale::cfg {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);

}  // namespace corvale::cfg
