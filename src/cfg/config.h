// The saved configuration: relay, secret and theme, in a three-line TOML file
// under the user's configuration directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvale::cfg {

// A tunnel the agent asks for again at the next start.
struct SavedTunnel {
  std::string Proto;       // "tcp" or "udp"
  std::string Local;       // the local service, host:port
  std::uint16_t Port = 0;  // the public port last granted (0: none yet)
  std::string Label;       // the preset's name or the custom label
  std::string Proxy;       // "" (off), "v1" or "v2"

  bool operator==(const SavedTunnel&) const = default;
};

struct Config {
  std::string Relay;                   // HOST:PORT as ParseJoin returned it
  std::string Secret;                  // may be empty
  std::string Theme;                   // theme name; empty means the interface's default
  std::string RelayKey{};              // from a cv1s join string; empty for cv1
  std::vector<SavedTunnel> Tunnels{};  // none: the file stays the three-key form

  bool operator==(const Config&) const = default;
};

// $XDG_CONFIG_HOME/corvale-lite/config.toml, or $HOME/.config/corvale-lite/config.toml
// when XDG_CONFIG_HOME is unset or empty; joined and cleaned.
Result<std::string> Path();

// Reads the saved file. Any error (missing, unreadable, too large, not TOML,
// a known key holding something other than a string) yields the error and
// never a partly filled Config.
Result<Config> Load();

// Writes the file, 0600 in a 0700 folder (created when missing). The file is
// replaced atomically, so a crash leaves either the old or the new file, and
// the temporary copies a killed save left behind are removed.
Status Save(const Config& config);

// Deletes the saved file and any temporary copies of it (-logout).
Status Forget();

// The exact file text: three lines, relay, secret and theme, as basic strings;
// a fourth, relay_key, only when there is a key; then one [[tunnels]] table
// per saved tunnel (empty label and proxy left out).
std::string Encode(const Config& config);

// Reads a TOML document: keys matched exactly, then ignoring letter case;
// unknown keys and tables are ignored, and so is a tunnel entry that cannot
// be asked for again (the others are kept).
Result<Config> Decode(std::string_view text);

// Load on an explicit file path.
Result<Config> LoadFrom(const std::string& path);

}  // namespace corvale::cfg
