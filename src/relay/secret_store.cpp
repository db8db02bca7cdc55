#include "relay/secret_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvale::relay {
namespace fs = std::filesystem;
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

#ifndef _WIN32
Error sysError(const std::string& what, int err) {
  return Error(what + ": " + std::generic_category().message(err));
}

// Creates every missing level with mode 0700; existing levels keep their mode.
Status makeDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur.empty() || part == cur.root_path() || part == cur.root_name()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return sysError("mkdir " + cur.string(), errno);
    }
  }
  return {};
}

Status writeAll(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}
#endif

Result<std::string> readSecret(const fs::path& path) {
  auto parsed = toml::parse_file(path.string());
  if (!parsed) {
    std::ostringstream os;
    os << parsed.error();
    return Error(path.string() + ": " + os.str());
  }
  auto secret = parsed.table()["secret"].value<std::string>();
  if (!secret || secret->empty()) return Error(path.string() + ": no secret in file");
  return *secret;
}

// Puts text into path only if path does not exist yet, so that two relays
// starting at once agree on one secret. Written to a temporary file first, so a
// crash never leaves an empty or partial file behind.
Result<bool> createExclusive(const fs::path& path, const std::string& text) {
#ifndef _WIN32
  if (auto st = makeDirs(path.parent_path()); !st) return st.error();
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create " + tmp.string(), errno);
  Status st = writeAll(fd, text);
  if (st && ::fsync(fd) != 0) st = sysError("fsync " + tmp.string(), errno);
  ::close(fd);
  if (!st) {
    ::unlink(tmp.c_str());
    return st.error();
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return sysError("create " + path.string(), err);
  }
  if (int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // make the new name itself durable
    ::close(dfd);
  }
  return true;
#else
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error("mkdir " + path.parent_path().string() + ": " + ec.message());
  if (fs::exists(path, ec)) return false;
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f) return Error("write " + tmp.string() + " failed");
  }
  fs::rename(tmp, path, ec);
  if (ec) return Error("create " + path.string() + ": " + ec.message());
  return true;
#endif
}

}  // namespace

Result<std::string> ConfigDir() {
  fs::path base;
  if (std::string xdg = envOr("XDG_CONFIG_HOME"); !xdg.empty()) {
    base = xdg;
  } else {
#ifdef _WIN32
    std::string home = envOr("USERPROFILE");
    if (home.empty()) home = envOr("HOME");
#else
    std::string home = envOr("HOME");
#endif
    if (home.empty()) return Error("home directory not known: $HOME is not set");
    base = fs::path(home) / ".config";
  }
  return (base / "corvale-lite").lexically_normal().string();
}

Result<std::string> SecretPath() {
  auto dir = ConfigDir();
  if (!dir) return dir.error();
  return (fs::path(*dir) / "relay.toml").lexically_normal().string();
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

Result<std::string> LoadOrCreateSecret(const std::string& pathText) {
  fs::path path(pathText);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return Error(path.string() + ": " + ec.message());
    std::string secret = GenerateSecret();
    auto created = createExclusive(path, "secret = \"" + secret + "\"\n");
    if (!created) return created.error();
    if (*created) return secret;
    // Another relay created it first: use that one.
  }
  return readSecret(path);
}

}  // namespace corvale::relay
