/*
 * Reads an environment variable as UTF-8: on Windows through the wide-character API and a UTF-16
 * to UTF-8 conversion, elsewhere straight from getenv.
 */
#include "cfg/env.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvale::cfg {

#ifdef _WIN32

// getenv gives the ANSI code page's bytes; read the wide value and convert.
std::optional<std::string> GetEnv(const char* name) {
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // Zero with any other error counts as set but empty.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call returns the length without the terminator, so for "abc" the buffer of 4
  // shrinks to 3.
  value.resize(n);
  if (value.empty()) return std::string();
  // This first call only measures the UTF-8 length; the second fills the buffer.
  int len = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

#else

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

#endif

}  // namespace corvale::cfg
