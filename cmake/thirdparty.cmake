# Third-party libraries as imported interface targets, so every module links
# them by one name and the Windows build can point them at its own header tree.
# All headers are included as SYSTEM: their warnings are not ours.

set(CORVALE_THIRDPARTY_INCLUDE "" CACHE PATH
    "Folder holding only the third-party headers (used by the cross build)")

function(corvale_header_lib name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  if(CORVALE_THIRDPARTY_INCLUDE)
    set_target_properties(${name} PROPERTIES
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CORVALE_THIRDPARTY_INCLUDE}
      INTERFACE_INCLUDE_DIRECTORIES ${CORVALE_THIRDPARTY_INCLUDE})
  endif()
endfunction()

corvale_header_lib(corvale::asio)
target_compile_definitions(corvale::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
find_package(Threads REQUIRED)
target_link_libraries(corvale::asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(corvale::asio INTERFACE ws2_32 mswsock)
  target_compile_definitions(corvale::asio INTERFACE _WIN32_WINNT=0x0A00)
endif()

corvale_header_lib(corvale::msgpack)
target_compile_definitions(corvale::msgpack INTERFACE MSGPACK_NO_BOOST)

# toml++ header-only; Debian's own config would pull in the shared library.
corvale_header_lib(corvale::toml)
target_compile_definitions(corvale::toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)

if(NOT WIN32)
  find_package(CURL REQUIRED)
  find_library(UTF8PROC_LIBRARY NAMES utf8proc REQUIRED)
  add_library(corvale::utf8proc INTERFACE IMPORTED GLOBAL)
  target_link_libraries(corvale::utf8proc INTERFACE ${UTF8PROC_LIBRARY})
endif()

# libgcrypt: the primitives under the encrypted link. The Windows exe stays one
# static file, so there the static archives are linked by their file names (the
# headers sit in the mingw sysroot the compiler already searches).
add_library(corvale::gcrypt INTERFACE IMPORTED GLOBAL)
if(WIN32)
  find_library(GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
  find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
  target_link_libraries(corvale::gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32)
else()
  find_library(GCRYPT_LIBRARY NAMES gcrypt REQUIRED)
  find_library(GPG_ERROR_LIBRARY NAMES gpg-error REQUIRED)
  target_link_libraries(corvale::gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY})
endif()
