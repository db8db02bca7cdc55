#include "relay/secret_store.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "sys/sys.h"
#include "sys/toml_ascii.h"

namespace corvale::relay {
namespace {

// Read with the same guards as the agent's config: size, file type, and
// only ASCII ever reaches the TOML reader.
Result<std::string> readSecret(const std::string& path) {
  auto text = sys::ReadSmallFile(path);
  if (!text) return text.error();
  auto ascii = sys::TomlAsciiOnly(*text);
  if (!ascii) return Error(path + ": " + ascii.error().text());
  auto parsed = toml::parse(*ascii);
  if (!parsed) {
    std::ostringstream os;
    os << parsed.error();
    return Error(path + ": " + os.str());
  }
  auto secret = parsed.table()["secret"].value<std::string>();
  if (!secret || secret->empty()) return Error(path + ": no secret in file");
  return *secret;
}

}  // namespace

Result<std::string> SecretPath() {
  auto dir = sys::ConfigDir();
  if (!dir) return dir.error();
  return sys::JoinPath({*dir, "relay.toml"});
}

std::string GenerateSecret() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t w = rd();
    for (int j = 0; j < 8; ++j) s += hex[(w >> (j * 4)) & 0xf];
  }
  return s;
}

namespace {

Result<std::string> loadOrCreate(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::u8path(path), ec)) return readSecret(path);
  if (ec) return Error(path + ": " + ec.message());
  std::string secret = GenerateSecret();
  // Created only if still absent, so two relays starting at once agree on one.
  auto created = sys::CreateNewFile(path, "secret = \"" + secret + "\"\n");
  if (!created) return created.error();
  if (*created) return secret;
  return readSecret(path);  // another relay created it first: use that one
}

}  // namespace

Result<std::string> LoadOrCreateSecret(const std::string& path) {
  auto secret = loadOrCreate(path);
  // A relay killed while creating the file left its secret in a temporary copy.
  if (secret) sys::RemoveStaleTemporaries(path);
  return secret;
}

}  // namespace corvale::relay
