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

// A temporary file beside path holding bytes, mode 0600, on disk, closed:
// its name. mkostemp creates it exclusively, so nothing planted under the
// name is ever written through.
Result<std::string> WriteTemporary(const std::string& path, std::string_view bytes) {
  size_t slash = path.find_last_of('/');
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                    path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create", tmp, errno);

  auto fail = [&](Error e) -> Error {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // 0600 whatever the umask took away: the owner must be able to replace it.
  if (::fchmod(fd, 0600) != 0) return fail(SystemError("chmod", tmp, errno));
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
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 0600);  // a read-only file system keeps its modes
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

namespace {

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

}  // namespace

Status MakePrivateDir(const std::string& dir) {
  if (Status s = MakeDirs(dir); !s) return s;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), 0700) != 0) {
    return SystemError("chmod", dir, errno);
  }
  return {};
}

Status AtomicReplace(const std::string& path, std::string_view bytes,
                     const std::function<void()>& before_rename) {
  // A link is replaced, not followed: following it would write a secret
  // wherever the link points, into a folder and a mode that are not ours to
  // keep, and another user could aim it between our check and our write.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return SystemError("open", path, EISDIR);
  }
  RemoveStaleTemporaries(path);
  auto tmp = WriteTemporary(path, bytes);
  if (!tmp) return tmp.error();
  if (before_rename) before_rename();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return SystemError("rename", *tmp, err);
  }
  SyncDir(DirOf(path));
  return {};
}

Result<bool> CreateNewFile(const std::string& path, std::string_view bytes) {
  if (Status s = MakePrivateDir(DirOf(path)); !s) return s.error();
  auto tmp = WriteTemporary(path, bytes);
  if (!tmp) return tmp.error();
  // link, unlike rename, never replaces: the whole file appears or nothing.
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  struct stat st {};
  if (rc != 0) {
    // A racing process that won may also have cleared our temporary away.
    if (err == EEXIST || ::lstat(path.c_str(), &st) == 0) return false;
    return SystemError("create", path, err);
  }
  SyncDir(DirOf(path));
  return true;
}

}  // namespace corvale::sys
