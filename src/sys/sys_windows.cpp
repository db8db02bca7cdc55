// sys.h on Windows: paths are UTF-8 in our strings and wide for the system.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "sys/sys.h"

namespace corvale::sys {
namespace {

namespace fs = std::filesystem;

std::string SystemText(DWORD err) {
  return std::system_category().message(static_cast<int>(err));
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

// A temporary file ".NAME.XXXXXX" beside path holding bytes, flushed to disk
// and closed: its name. CREATE_NEW makes it exclusively, so nothing planted
// under the name is ever written through.
Result<std::string> WriteTemporary(const std::string& path, std::string_view bytes) {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  size_t sep = path.find_last_of("\\/");
  size_t name_at = sep == std::string::npos ? 0 : sep + 1;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = path.substr(0, name_at) + "." + path.substr(name_at) + ".";
    for (int i = 0; i < 6; ++i) tmp += kChars[rd() % (sizeof kChars - 1)];
    HANDLE h = CreateFileW(fs::u8path(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return Error("create " + tmp + ": " + SystemText(err));
    }
    bool ok = true;
    while (ok && !bytes.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
      ok = WriteFile(h, bytes.data(), chunk, &n, nullptr) && n > 0;
      bytes.remove_prefix(n);
    }
    ok = ok && FlushFileBuffers(h);
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
      DeleteFileW(fs::u8path(tmp).c_str());
      return Error("write " + tmp + ": " + SystemText(err));
    }
    return tmp;
  }
  return Error("create " + path + ": no free temporary name");
}

}  // namespace

// getenv gives the ANSI code page's bytes; read the wide value and convert.
std::optional<std::string> GetEnv(const char* name) {
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Utf8(value);
}

Result<std::string> HomeDir() {
  // The profile folder, else the older HOMEDRIVE + HOMEPATH pair.
  std::string home = GetEnv("USERPROFILE").value_or("");
  if (home.empty()) {
    std::string drive = GetEnv("HOMEDRIVE").value_or("");
    std::string path = GetEnv("HOMEPATH").value_or("");
    if (!drive.empty() && !path.empty()) home = drive + path;
  }
  if (home.empty()) return Error("home directory unknown: USERPROFILE is not set");
  return home;
}

Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes) {
  std::error_code ec;
  fs::path p = fs::u8path(path);
  if (!fs::is_regular_file(p, ec)) {
    return Error("open " + path + ": " + (ec ? ec.message() : "not a regular file"));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error("open " + path + ": cannot open file");
  std::string text(max_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > max_bytes) return Error("read " + path + ": file too large");
  return text;
}

// Windows gives a profile folder to its user alone; there are no modes to narrow.
Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::u8path(dir), ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  return {};
}

Status AtomicReplace(const std::string& path, std::string_view bytes,
                     const std::function<void()>& before_rename) {
  RemoveStaleTemporaries(path);
  auto tmp = WriteTemporary(path, bytes);
  if (!tmp) return tmp.error();
  if (before_rename) before_rename();
  fs::path from = fs::u8path(*tmp);
  // Replaces a link at path itself rather than what it names.
  if (!MoveFileExW(from.c_str(), fs::u8path(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(from.c_str());
    return Error("rename " + path + ": " + SystemText(err));
  }
  return {};
}

Result<bool> CreateNewFile(const std::string& path, std::string_view bytes) {
  fs::path target = fs::u8path(path);
  size_t sep = path.find_last_of("\\/");
  if (sep != std::string::npos) {
    if (Status s = MakePrivateDir(path.substr(0, sep)); !s) return s.error();
  }
  auto tmp = WriteTemporary(path, bytes);
  if (!tmp) return tmp.error();
  fs::path from = fs::u8path(*tmp);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (!MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(from.c_str());
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return Error("create " + path + ": " + SystemText(err));
  }
  return true;
}

}  // namespace corvale::sys
