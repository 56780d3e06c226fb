// Fuzz target: "library.json" as the sound library reads it. A library that was read must be
// written back to text that reads as the same library.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sounds/sound_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto library = mervo::parse_stored_library(text);
  if (!library) return 0;
  for (const auto& [key, id] : library->defaults) (void)mervo::is_sound_default_key(key);
  auto written = mervo::stored_library_text(*library);
  if (!written) __builtin_trap();
  auto again = mervo::parse_stored_library(*written);
  if (!again || *again != *library) __builtin_trap();
  return 0;
}
