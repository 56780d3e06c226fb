// mervo-api-declarations FILE: a tool of the build, never shipped. Writes the TypeScript
// declarations of the program's command table (the page's API, bridge/api_declarations.h) to
// FILE, whole (its folder must exist). Exit status 0, or 1 with the reason on standard error.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "bridge/api_declarations.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: mervo-api-declarations FILE\n");
    return 1;
  }
  const std::filesystem::path file = argv[1];
  auto text = mervo::typescript_declarations(mervo::build_command_table());
  if (!text) {
    fmt::print(stderr, "mervo-api-declarations: {}\n", text.error());
    return 1;
  }
  const auto bytes = std::as_bytes(std::span(*text));
  auto written = mervo::platform::write_file_atomically(
      file, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!written) {
    fmt::print(stderr, "mervo-api-declarations: {}: {}\n", file.string(), written.error());
    return 1;
  }
  return 0;
}
