// Where the relay keeps the secret it generated and its static key pair, so
// that a restart keeps the join strings that agents saved valid.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace corvale::relay {

// relay.toml in the config folder the agent uses too.
Result<std::string> SecretPath();

// A fresh random 128-bit secret as 32 lower-case hexadecimal digits.
std::string GenerateSecret();

// The secret kept in the file at path; when the file does not exist, a new
// secret is generated and written there (directory 0700, file 0600, whole or
// not at all). A file that exists but holds no usable secret is an error: a
// silently new secret would strand every agent that saved the old one.
// Temporary copies a killed relay left beside the file are removed.
// A file that holds only a key (written while the secret came from the
// command line) gets a new secret added.
Result<std::string> LoadOrCreateSecret(const std::string& path);

// The relay's static X25519 private key, kept as `key` (43 base64url
// characters) in the same file: read when there, else generated and added
// (the file is created, 0600, when missing; its other lines are kept). A key
// that is there but unusable is an error, never silently replaced: agents
// pin it.
Result<std::array<std::uint8_t, 32>> LoadOrCreateKey(const std::string& path);

}  // namespace corvale::relay
