// The parts of sys.h that are the same on every platform but the separator.
#include "sys/sys.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace corvale::sys {
namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
bool IsSep(char c) {
  return c == '\\' || c == '/';
}
#else
constexpr char kSep = '/';
bool IsSep(char c) {
  return c == '/';
}
#endif

// Cleans a path by text alone. "a/./b/../c" gives "a/c"; "../x" keeps its ".." because it is
// relative; "/../x" gives "/x". On Windows a drive such as "C:" is held aside and put back in
// front.
std::string Clean(std::string_view path) {
  std::string volume;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') {
    volume.assign(path.substr(0, 2));
    path.remove_prefix(2);
  }
#endif
  bool rooted = !path.empty() && IsSep(path[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the last real part. Leading ".." parts of a relative path stack up, while on
      // a rooted path they are dropped because the root has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += kSep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kSep;
    out.append(parts[k]);
  }
  // An empty result becomes ".", or "C:." after a bare drive.
  if (out == volume) out += '.';
  return out;
}

namespace fs = std::filesystem;

// The name's UTF-8 bytes copied into a std::string, so names compare the same way on every
// platform.
std::string Utf8Name(const fs::path& p) {
  std::u8string name = p.filename().u8string();
  return std::string(name.begin(), name.end());
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// For base "a.toml" this accepts ".a.toml.x9Yz01" (exactly six alphanumerics), "a.toml.tmp",
// "a.toml.tmp42" and "a.toml.tmp-42", but not "a.toml.tmp-". An empty base matches nothing.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (base.empty()) return false;
  // ".BASE.XXXXXX"
  if (name.size() == base.size() + 8 && name[0] == '.' && name.substr(1, base.size()) == base &&
      name[base.size() + 1] == '.') {
    std::string_view tail = name.substr(base.size() + 2);
    bool all = true;
    for (char c : tail) all = all && IsAlnum(c);
    if (all) return true;
  }
  // "BASE.tmp", "BASE.tmp123", "BASE.tmp-123"
  if (name.substr(0, base.size()) != base || name.substr(base.size(), 4) != ".tmp") return false;
  std::string_view tail = name.substr(base.size() + 4);
  if (!tail.empty() && tail[0] == '-') {
    tail.remove_prefix(1);
    if (tail.empty()) return false;
  }
  for (char c : tail) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void RemoveStaleTemporaries(const std::string& path) {
  fs::path target = fs::u8path(path);
  std::string base = Utf8Name(target);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // Errors are ignored. A failing iteration ends the sweep, and an entry whose status cannot be
  // read is skipped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Only plain files: a link or folder by that name is not one we made.
    if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
    if (!IsTemporaryOf(Utf8Name(it->path()), base)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::u8path(path), ec);
  // Runs even when the removal failed. Only the main file's error is reported; a missing file
  // gives none.
  RemoveStaleTemporaries(path);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return {};
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Empty elements add no separator. If every element is empty the result is "", not the "."
    // that Clean would give.
    if (e.empty()) continue;
    if (!joined.empty()) joined += kSep;
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

Result<std::string> ConfigDir() {
  // An unset variable and an empty one lead alike to the home folder.
  std::string xdg = GetEnv("XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty()) return JoinPath({xdg, "corvale-lite"});
  auto home = HomeDir();
  if (!home) return home.error();
  return JoinPath({*home, ".config", "corvale-lite"});
}

}  // namespace corvale::sys
