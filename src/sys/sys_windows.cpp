// sys.h on Windows: paths are UTF-8 in our strings and wide for the system.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "sys/sys.h"

namespace corvale::sys {
namespace {

namespace fs = std::filesystem;

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

// A temporary file beside path holding bytes, flushed and closed: its name.
Result<std::string> WriteTemporary(const std::string& path, std::string_view bytes) {
  std::random_device rd;
  std::string tmp_name = path + ".tmp" + std::to_string(rd());
  fs::path tmp = fs::u8path(tmp_name);
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) {
    out.close();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Error("write " + tmp_name + ": cannot write file");
  }
  return tmp_name;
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

Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::u8path(dir), ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view bytes,
                   const std::function<void()>& before_rename) {
  auto tmp = WriteTemporary(path, bytes);
  if (!tmp) return tmp.error();
  if (before_rename) before_rename();
  std::error_code ec;
  fs::rename(fs::u8path(*tmp), fs::u8path(path), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fs::u8path(*tmp), ignored);
    return Error("rename " + path + ": " + ec.message());
  }
  return {};
}

Result<bool> CreateNewFile(const std::string& path, std::string_view bytes) {
  fs::path target = fs::u8path(path);
  size_t sep = path.find_last_of("\\/");
  if (sep != std::string::npos) {
    if (Status s = MakeDirs(path.substr(0, sep)); !s) return s.error();
  }
  auto tmp = WriteTemporary(path, bytes);
  if (!tmp) return tmp.error();
  fs::path from = fs::u8path(*tmp);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (!MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    std::error_code ignored;
    fs::remove(from, ignored);
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return Error("create " + path + ": " + std::system_category().message(static_cast<int>(err)));
  }
  return true;
}

}  // namespace corvale::sys
