#include "cfg/config.h"

#include "cfg/env.h"
#include "common/text.h"

#include <toml++/toml.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvale::cfg {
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

// Anything this large is not a file we wrote; refuse it rather than read it.
constexpr size_t kMaxFileBytes = 64 * 1024;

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

[[maybe_unused]] Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

Result<std::string> HomeDir() {
#ifdef _WIN32
  // The profile folder, else the older HOMEDRIVE + HOMEPATH pair.
  std::string home = GetEnv("USERPROFILE").value_or("");
  if (home.empty()) {
    std::string drive = GetEnv("HOMEDRIVE").value_or("");
    std::string path = GetEnv("HOMEPATH").value_or("");
    if (!drive.empty() && !path.empty()) home = drive + path;
  }
  if (home.empty()) return Error("home directory unknown: USERPROFILE is not set");
#else
  std::string home = GetEnv("HOME").value_or("");
  if (home.empty()) return Error("home directory unknown: HOME is not set");
#endif
  return home;
}

Result<std::string> ConfigDir() {
  std::string xdg = GetEnv("XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty()) return JoinPath({xdg, "corvale-lite"});
  auto home = HomeDir();
  if (!home) return home.error();
  return JoinPath({*home, ".config", "corvale-lite"});
}

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

#ifdef _WIN32

Result<std::string> ReadSmallFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::u8path(path);
  if (!std::filesystem::is_regular_file(p, ec)) {
    return Error("open " + path + ": " + (ec ? ec.message() : "not a regular file"));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error("open " + path + ": cannot open file");
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return Error("read " + path + ": file too large");
  return text;
}

Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view bytes,
                   const std::function<void()>& before_rename) {
  std::filesystem::path target = std::filesystem::u8path(path);
  std::random_device rd;
  std::string tmp_name = path + ".tmp" + std::to_string(rd());
  std::filesystem::path tmp = std::filesystem::u8path(tmp_name);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return Error("write " + tmp_name + ": cannot write file");
    }
  }
  if (before_rename) before_rename();
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Error("rename " + path + ": " + ec.message());
  }
  return {};
}

#else

Result<std::string> ReadSmallFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SystemError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return SystemError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return SystemError("read", path, EFBIG);
    }
  }
  ::close(fd);
  return text;
}

Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, err);
  }
  return {};
}

Status WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", name, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes a temporary file beside the target and renames it over the target,
// so the old text stays whole until the new one is complete on disk.
Status ReplaceFile(const std::string& path, std::string_view bytes,
                   const std::function<void()>& before_rename) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Keep a symbolic link (say, into a dotfiles tree): replace what it names.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return SystemError("open", path, EISDIR);
  }

  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string tmp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                    "." + target.substr(slash + 1) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600, minus the umask
  if (fd < 0) return SystemError("create", tmp, errno);

  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0)
    return fail(SystemError("chmod", tmp, errno));
  if (Status s = WriteAll(fd, bytes, tmp); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(SystemError("sync", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(SystemError("close", tmp, errno));

  if (before_rename) before_rename();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(SystemError("rename", tmp, errno));

  // Make the rename itself durable; a failure here changes nothing we can fix.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

#endif

void AppendUnicodeEscape(std::string& out, char32_t r) {
  static const char kHex[] = "0123456789ABCDEF";
  int digits = r <= 0xFFFF ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(r >> (4 * k)) & 0xf];
}

// The packaged TOML reader reaches undefined behaviour on some non-ASCII
// characters (its white-space table has holes, and a malformed value makes
// it look at characters inside later strings). So it only ever sees ASCII:
// non-ASCII text in strings becomes \u escapes (a literal string holding any
// is rewritten as the equal basic string), in comments it becomes "?", and
// anywhere else, where TOML never allows it, the document is refused. Valid
// documents keep their meaning exactly.
Result<std::string> AsciiOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t line = 1;
  size_t i = 0;
  const size_t n = text.size();
  auto at = [&](size_t k) { return k < n ? text[k] : '\0'; };
  auto fail = [&](const char* what) {
    return Error("toml: line " + std::to_string(line) + ": " + what);
  };

  while (i < n) {
    char c = text[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '#') {
      while (i < n && text[i] != '\n') {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
          out += text[i++];
          continue;
        }
        const DecodedRune d = DecodeRune(text, i);
        if (!d.valid) return fail("invalid UTF-8");
        out += '?';
        i += d.size;
      }
    } else if (c == '"' || c == '\'') {
      const bool multiline = at(i + 1) == c && at(i + 2) == c;
      const size_t open = multiline ? 3 : 1;
      // Find the content and the closing quotes.
      size_t j = i + open;
      size_t content_end = std::string::npos, close_end = 0, extra = 0;
      bool has_non_ascii = false;
      while (j < n) {
        char d = text[j];
        if (d == '\n' && !multiline) break;
        if (c == '"' && d == '\\') {
          if (static_cast<unsigned char>(at(j + 1)) >= 0x80) return fail("invalid escape");
          j += 2;
          continue;
        }
        if (static_cast<unsigned char>(d) >= 0x80) has_non_ascii = true;
        if (d == c && (!multiline || (at(j + 1) == c && at(j + 2) == c))) {
          content_end = j;
          close_end = j + open;
          // Up to two more quotes belong to the content before the closing ones.
          while (multiline && extra < 2 && at(close_end) == c) {
            ++extra;
            ++close_end;
          }
          break;
        }
        ++j;
      }
      if (content_end == std::string::npos) {
        // Unterminated: invalid TOML either way; copy the ASCII and let the reader say so.
        if (has_non_ascii) return fail("unterminated string");
        for (size_t k = i; k < std::min(j, n); ++k) {
          if (text[k] == '\n') ++line;
        }
        out.append(text.substr(i, std::min(j, n) - i));
        i = std::min(j, n);
        continue;
      }
      std::string_view content = text.substr(i + open, content_end - (i + open));
      if (!has_non_ascii) {
        out.append(text.substr(i, close_end - i));
      } else {
        const bool literal = c == '\'';
        const std::string quotes(open, '"');
        out += quotes;
        for (size_t k = 0; k < content.size();) {
          char e = content[k];
          if (static_cast<unsigned char>(e) >= 0x80) {
            const DecodedRune d = DecodeRune(content, k);
            if (!d.valid) return fail("invalid UTF-8");
            AppendUnicodeEscape(out, d.rune);
            k += d.size;
            continue;
          }
          if (literal && (e == '\\' || e == '"')) out += '\\';
          if (!literal && e == '\\') {  // keep the escape whole
            out += content.substr(k, 2);
            k += 2;
            continue;
          }
          out += e;
          ++k;
        }
        for (size_t k = 0; k < extra; ++k) out += literal ? "'" : "\\\"";
        out += quotes;
      }
      for (char d : text.substr(i, close_end - i)) {
        if (d == '\n') ++line;
      }
      i = close_end;
    } else if (u >= 0x80) {
      return fail("unexpected non-ASCII character");
    } else {
      if (c == '\n') ++line;
      out += c;
      ++i;
    }
  }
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

Result<std::string> Path() {
  auto dir = ConfigDir();
  if (!dir) return dir.error();
  return JoinPath({*dir, "config.toml"});
}

std::string Encode(const Config& config) {
  std::string out;
  out += "relay = ";
  AppendQuoted(out, config.Relay);
  out += "\nsecret = ";
  AppendQuoted(out, config.Secret);
  out += "\ntheme = ";
  AppendQuoted(out, config.Theme);
  out += "\n";
  return out;
}

Result<Config> Decode(std::string_view text) {
  auto ascii = AsciiOnly(text);
  if (!ascii) return ascii.error();
  toml::parse_result parsed = toml::parse(*ascii);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return Error("toml: line " + std::to_string(e.source().begin.line) + ": " +
                 std::string(e.description()));
  }
  const toml::table& table = parsed.table();

  struct Field {
    std::string_view key;
    std::string Config::*member;
  };
  static const Field kFields[] = {
      {"relay", &Config::Relay}, {"secret", &Config::Secret}, {"theme", &Config::Theme}};

  Config config;
  for (const Field& field : kFields) {
    // An exact key wins over one that matches only ignoring case.
    const toml::node* chosen = nullptr;
    bool chosen_exact = false;
    for (auto&& [key, node] : table) {
      bool exact = key.str() == field.key;
      if (!exact && !EqualFold(key.str(), field.key)) continue;
      if (!node.is_string()) {
        return Error("toml: line " + std::to_string(node.source().begin.line) + ": key " +
                     std::string(key.str()) + " must hold a string");
      }
      if (chosen == nullptr || (exact && !chosen_exact)) {
        chosen = &node;
        chosen_exact = exact;
      }
    }
    if (chosen != nullptr) config.*field.member = chosen->as_string()->get();
  }
  return config;
}

Result<Config> LoadFrom(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return text.error();
  // Some editors on Windows start every UTF-8 file with a byte-order mark.
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return Decode(body);
}

Result<Config> Load() {
  auto path = Path();
  if (!path) return path.error();
  return LoadFrom(*path);
}

Status SaveTo(const std::string& path, const Config& config,
              const std::function<void()>& before_rename) {
  return ReplaceFile(path, Encode(config), before_rename);
}

Status Save(const Config& config) {
  auto dir = ConfigDir();
  if (!dir) return dir.error();
  if (Status s = MakeDirs(*dir); !s) return s;
  return SaveTo(JoinPath({*dir, "config.toml"}), config);
}

}  // namespace corvale::cfg
