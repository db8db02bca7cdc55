// The parts of sys.h that are the same on every platform but the separator.
#include "sys/sys.h"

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
  if (out == volume) out += '.';
  return out;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += kSep;
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

Result<std::string> ConfigDir() {
  std::string xdg = GetEnv("XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty()) return JoinPath({xdg, "corvale-lite"});
  auto home = HomeDir();
  if (!home) return home.error();
  return JoinPath({*home, ".config", "corvale-lite"});
}

}  // namespace corvale::sys
