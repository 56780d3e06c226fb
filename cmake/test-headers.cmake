# Precompiled headers of the test programs: the headers nearly every test file reads
# (GoogleTest, nlohmann/json, fmt, asio's networking and the standard library's common parts),
# parsed once instead of two seconds or more for each file.
#
# mervo_test_headers(<name> <library>...): makes <name>, a library of one empty file that owns
# the precompiled headers, compiled with the compile options the libraries give (their
# definitions must be those of the test programs: a macro defined when the headers were
# precompiled and not in the program that uses them makes the compiler refuse them).
# mervo_reuse_test_headers(<target>...): each target uses them.
function(mervo_test_headers name)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// The translation unit of the precompiled headers.\n")
  add_library(${name} STATIC "${source}")
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h> <asio/io_context.hpp> <asio/ip/tcp.hpp>
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <future> <map> <memory>
    <mutex> <optional> <sstream> <string> <thread> <vector>)
  set_property(GLOBAL PROPERTY MERVO_TEST_HEADERS_TARGET ${name})
endfunction()

function(mervo_reuse_test_headers)
  get_property(from GLOBAL PROPERTY MERVO_TEST_HEADERS_TARGET)
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM ${from})
  endforeach()
endfunction()
