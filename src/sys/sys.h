// The platform's side of configuration: environment variables, the config
// folder, and private files replaced atomically. Written once for every
// program that keeps a file there (the agent's config, the relay's secret).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvale::sys {

// The variable's value as UTF-8 on every platform, or nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);

// Lexically joins path elements with the platform's separator and cleans the
// result: no doubled separators, no "." parts, ".." resolved where it can be.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The user's home folder: HOME; on Windows USERPROFILE, else HOMEDRIVE + HOMEPATH.
Result<std::string> HomeDir();

// $XDG_CONFIG_HOME/corvale-lite, or <home>/.config/corvale-lite when
// XDG_CONFIG_HOME is unset or empty; joined and cleaned.
Result<std::string> ConfigDir();

// Anything larger is not a file we wrote; it is refused rather than read.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Reads a regular file of at most max_bytes. A FIFO or a folder at the path
// is an error, never a hang.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes = kMaxConfigBytes);

// Creates the folder and its missing parents, each created one private
// (0700) to the user.
Status MakeDirs(const std::string& dir);

// Replaces the file at path with bytes: a temporary file beside it, flushed
// to disk, then renamed over it, so a crash leaves the old or the new file
// whole. `before_rename`, when given, runs once the new text is durable and
// before it takes the old one's place (tests stand in a crash there).
Status ReplaceFile(const std::string& path, std::string_view bytes,
                   const std::function<void()>& before_rename = {});

// Puts bytes at path only if nothing is there yet, whole or not at all:
// true when this call created it, false when the path already existed (two
// processes racing agree on the one that won).
Result<bool> CreateNewFile(const std::string& path, std::string_view bytes);

}  // namespace corvale::sys
