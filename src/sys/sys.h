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

// Every file kept here may hold a secret: it is made, and kept, private to
// the user (0600 in a 0700 folder), and no temporary copy of it outlives
// the next save.

// Reads a regular file of at most max_bytes. A FIFO or a folder at the path
// is an error, never a hang. A file of ours that others may read is first
// narrowed to 0600.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes = kMaxConfigBytes);

// Creates the folder and its missing parents, each created 0700; the folder
// itself, when it is ours, is narrowed to 0700 if it was wider.
Status MakePrivateDir(const std::string& dir);

// Replaces the file at path with bytes: a temporary file made exclusively,
// mode 0600, beside it, flushed to disk, then renamed over it, so a crash
// leaves the old or the new file whole. The result is always a 0600 file.
// A symbolic link at path is replaced by the file, never written through:
// what it named is left as it was. Temporary files an earlier, killed save
// left beside path are removed first. `before_rename`, when given, runs once
// the new text is durable and before it takes the old one's place (tests
// stand in a crash there).
Status AtomicReplace(const std::string& path, std::string_view bytes,
                     const std::function<void()>& before_rename = {});

// Puts bytes at path (0600) only if nothing is there yet, whole or not at
// all: true when this call created it, false when the path already existed
// (two processes racing agree on the one that won).
Result<bool> CreateNewFile(const std::string& path, std::string_view bytes);

// Whether name is one of our temporary files for the file named base: the
// ".BASE.XXXXXX" we make, or the "BASE.tmp[-]DIGITS" of earlier releases.
bool IsTemporaryOf(std::string_view name, std::string_view base);

// Removes the temporary copies of path that killed saves left beside it.
void RemoveStaleTemporaries(const std::string& path);

// Removes path and its stale temporary copies; nothing there is no error.
Status RemoveFile(const std::string& path);

}  // namespace corvale::sys
