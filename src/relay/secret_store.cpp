#include "relay/secret_store.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "common/base64.h"
#include "proto/noise.h"
#include "sys/sys.h"
#include "sys/toml_ascii.h"

namespace corvale::relay {
namespace {

struct FileText {
  std::string text;
  toml::table table;
};

// Read with the same guards as the agent's config: size, file type, and
// only ASCII ever reaches the TOML reader.
Result<FileText> readFile(const std::string& path) {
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
  return FileText{*text, std::move(parsed).table()};
}

// The file's text with one more line; what was there is kept as written.
Status appendLine(const std::string& path, std::string text, const std::string& line) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return sys::AtomicReplace(path, text + line);
}

Result<std::string> readSecret(const std::string& path) {
  auto file = readFile(path);
  if (!file) return file.error();
  auto secret = file->table["secret"].value<std::string>();
  if (!secret && !file->table.contains("secret") && file->table["key"].is_string()) {
    // Only the key is kept: the secret came from the command line so far.
    std::string fresh = GenerateSecret();
    if (Status st = appendLine(path, file->text, "secret = \"" + fresh + "\"\n"); !st)
      return st.error();
    return fresh;
  }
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

Result<std::array<std::uint8_t, 32>> LoadOrCreateKey(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::u8path(path), ec)) {
      auto file = readFile(path);
      if (!file) return file.error();
      if (file->table.contains("key")) {
        auto text = file->table["key"].value<std::string>();
        auto key = text ? DecodeKey32(*text) : std::nullopt;
        if (!key) return Error(path + ": key is not a 32-byte key in base64url");
        return *key;
      }
      auto pair = proto::noise::GenerateKeyPair();
      if (!pair) return pair.error();
      if (Status st =
              appendLine(path, file->text, "key = \"" + EncodeBase64Url(pair->priv) + "\"\n");
          !st)
        return st.error();
      return pair->priv;
    }
    if (ec) return Error(path + ": " + ec.message());
    auto pair = proto::noise::GenerateKeyPair();
    if (!pair) return pair.error();
    auto created = sys::CreateNewFile(path, "key = \"" + EncodeBase64Url(pair->priv) + "\"\n");
    if (!created) return created.error();
    if (*created) return pair->priv;
    // Another relay created the file first: read what it wrote.
  }
  return Error(path + ": could not keep the relay key");
}

}  // namespace corvale::relay
