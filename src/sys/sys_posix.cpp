// sys.h on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/sys.h"

namespace corvale::sys {
namespace {

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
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

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename or link in dir durable; a failure here changes nothing we can fix.
void SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// A temporary file beside path holding bytes, on disk, closed: its name.
// `mode`, when set, is given to it before anything is written.
Result<std::string> WriteTemporary(const std::string& path, std::string_view bytes,
                                   std::optional<mode_t> mode = std::nullopt) {
  size_t slash = path.find_last_of('/');
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                    path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600, minus the umask
  if (fd < 0) return SystemError("create", tmp, errno);

  auto fail = [&](Error e) -> Error {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail(SystemError("chmod", tmp, errno));
  if (Status s = WriteAll(fd, bytes, tmp); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(SystemError("sync", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(SystemError("close", tmp, errno));
  return tmp;
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> HomeDir() {
  std::string home = GetEnv("HOME").value_or("");
  if (home.empty()) return Error("home directory unknown: HOME is not set");
  return home;
}

Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes) {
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
    if (text.size() > max_bytes) {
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

  auto tmp = WriteTemporary(target, bytes,
                            keep_mode ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt);
  if (!tmp) return tmp.error();
  if (before_rename) before_rename();
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return SystemError("rename", *tmp, err);
  }
  SyncDir(DirOf(target));
  return {};
}

Result<bool> CreateNewFile(const std::string& path, std::string_view bytes) {
  if (Status s = MakeDirs(DirOf(path)); !s) return s.error();
  auto tmp = WriteTemporary(path, bytes);
  if (!tmp) return tmp.error();
  // link, unlike rename, never replaces: the whole file appears or nothing.
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return SystemError("create", path, err);
  }
  SyncDir(DirOf(path));
  return true;
}

}  // namespace corvale::sys
