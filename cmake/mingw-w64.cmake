# Cross build for x86-64 Windows with Debian's mingw-w64 (posix thread model:
# the win32 model has no std::mutex or std::thread). Executables are linked
# statically so they run on a bare Windows and under wine without any DLLs
# beside them; tests run through wine.
#
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVALE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVALE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVALE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVALE_MINGW_TRIPLE}-windres)

# Look for libraries and headers only in the mingw sysroot, programs on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVALE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# -O2 rather than CMake's -O3: mingw-w64's g++ 12 at -O3 produced a client
# that crashes on its first forwarded connection (a timer built from a null
# executor); -O2 and -O0 builds of the same code run clean.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for Release builds")
# asio's coroutine frames and gtest produce objects past the COFF section limit.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")

find_program(CORVALE_WINE NAMES wine wine64)
if(CORVALE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVALE_WINE})
endif()

# The header-only libraries live in /usr/include beside glibc's headers, which
# must never reach mingw. A folder of symlinks to just those trees stands in.
if(NOT CORVALE_THIRDPARTY_INCLUDE AND NOT CMAKE_IN_TRY_COMPILE)
  set(_tp ${CMAKE_BINARY_DIR}/thirdparty-include)
  file(MAKE_DIRECTORY ${_tp})
  foreach(entry asio asio.hpp msgpack msgpack.hpp toml++)
    if(EXISTS /usr/include/${entry} AND NOT EXISTS ${_tp}/${entry})
      file(CREATE_LINK /usr/include/${entry} ${_tp}/${entry} SYMBOLIC)
    endif()
  endforeach()
  set(CORVALE_THIRDPARTY_INCLUDE ${_tp} CACHE PATH
      "Folder holding only the third-party headers (used by the cross build)")
endif()
