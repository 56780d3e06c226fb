# The libraries of the Windows product (cross-built with cmake/mingw-w64.cmake; see
# scripts/build-windows.sh), in place of the Linux build's find_package and pkg-config look-ups.
# The parts Debian has no Windows build of come from the deps folder that
# scripts/windows/fetch-deps.sh fills: the WebView2 SDK, simdjson.cpp, fmt's format.cc, and the
# programs of the distributable folder. fmt, nlohmann/json, asio and simdjson's headers are
# Debian's own.

set(MERVO_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "scripts/windows/fetch-deps.sh output")
foreach(part webview2/native/include/WebView2.h simdjson/simdjson.cpp fmt/format.cc)
  if(NOT EXISTS "${MERVO_WINDOWS_DEPS}/${part}")
    message(FATAL_ERROR "${MERVO_WINDOWS_DEPS}/${part} is missing: run scripts/windows/fetch-deps.sh")
  endif()
endforeach()

# Every program links the C and C++ run-time statically, so that it runs with no MinGW DLL
# beside it (under Wine and in the distributable folder).
add_link_options(-static)
# Windows 10 and later; wide-character Win32 functions.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Debian's header-only libraries, each linked into an include folder of its own: /usr/include
# itself must not be searched, since its C library headers are glibc's.
set(MERVO_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${MERVO_HOST_HEADERS}")
foreach(entry fmt nlohmann asio asio.hpp simdjson.h)
  file(CREATE_LINK "/usr/include/${entry}" "${MERVO_HOST_HEADERS}/${entry}" SYMBOLIC)
endforeach()

add_library(mervo_host_headers INTERFACE)
target_include_directories(mervo_host_headers SYSTEM INTERFACE "${MERVO_HOST_HEADERS}")

# fmt's compiled half, once (header-only, every file that formats would compile it again).
add_library(fmt STATIC "${MERVO_WINDOWS_DEPS}/fmt/format.cc")
target_link_libraries(fmt PUBLIC mervo_host_headers)
add_library(fmt::fmt ALIAS fmt)

add_library(nlohmann_json INTERFACE)
target_link_libraries(nlohmann_json INTERFACE mervo_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

add_library(simdjson STATIC "${MERVO_WINDOWS_DEPS}/simdjson/simdjson.cpp")
target_link_libraries(simdjson PUBLIC mervo_host_headers)
# Upstream's amalgamated source is not warning-clean under -Wextra; it is not our code.
target_compile_options(simdjson PRIVATE -w)
add_library(simdjson::simdjson ALIAS simdjson)

# WebView2.h includes "EventToken.h"; MinGW-w64 ships it as eventtoken.h and this file system
# tells the two apart. A generated folder holds a forwarding header; the SDK stays untouched.
set(MERVO_WEBVIEW2_SHIM "${CMAKE_BINARY_DIR}/webview2-shim")
file(WRITE "${MERVO_WEBVIEW2_SHIM}/EventToken.h.in" "#pragma once\n#include <eventtoken.h>\n")
configure_file("${MERVO_WEBVIEW2_SHIM}/EventToken.h.in" "${MERVO_WEBVIEW2_SHIM}/EventToken.h" COPYONLY)
set(MERVO_WEBVIEW2_NATIVE "${MERVO_WINDOWS_DEPS}/webview2/native")
add_library(webview2 INTERFACE)
target_include_directories(webview2 SYSTEM INTERFACE "${MERVO_WEBVIEW2_SHIM}"
                                                     "${MERVO_WEBVIEW2_NATIVE}/include")
# MSVC's pragmas of the SDK header mean nothing to GCC.
target_compile_options(webview2 INTERFACE -Wno-unknown-pragmas)
set(MERVO_WEBVIEW2_LOADER "${MERVO_WEBVIEW2_NATIVE}/x64/WebView2Loader.dll")
target_link_libraries(webview2 INTERFACE "${MERVO_WEBVIEW2_LOADER}")
