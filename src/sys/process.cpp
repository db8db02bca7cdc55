#include "sys/process.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__linux__)
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#elif !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace corvale::sys {

void DisableCoreDumps() {
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
#ifndef _WIN32
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#endif
}

void HideArgument(char* arg, std::size_t from, std::size_t len) {
  if (arg == nullptr) return;
  const std::size_t size = std::strlen(arg);
  if (from >= size) return;
  len = std::min(len, size - from);
  const std::string_view placeholder = std::string_view("***").substr(0, len);
  std::memcpy(arg + from, placeholder.data(), placeholder.size());
  std::memmove(arg + from + placeholder.size(), arg + from + len, size - from - len);
  const std::size_t end = size - len + placeholder.size();
  std::memset(arg + end, 0, size - end);
}

void KeepDataBuffers() {
#if defined(__GLIBC__)
  // Buffers up to 1 MiB come from the heap, not from mmap, and the heap
  // keeps up to 8 MiB of free space at its top instead of trimming it.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace corvale::sys
