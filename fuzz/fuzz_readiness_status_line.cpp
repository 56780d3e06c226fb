// Fuzz target: the first line of the app server's answer as the readiness probe judges it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/readiness_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // Ready means a second field of exactly "200", so the text holds it.
  if (mervo::is_ready_status_line(line) && line.find("200") == std::string_view::npos)
    __builtin_trap();
  return 0;
}
