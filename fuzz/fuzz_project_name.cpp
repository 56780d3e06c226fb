// Fuzz target: the safe project name that names a project's files. Whatever the page sends, the
// safe name is empty-free, made only of ASCII letters, digits, space, "-" and "_", and maps to
// itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "projects/project_store.h"

namespace {

bool is_kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto safe = mervo::safe_project_name(name);
  if (!safe) {
    if (safe.error().message != mervo::kProjectNameRequired) __builtin_trap();
    return 0;
  }
  if (safe->empty()) __builtin_trap();
  for (char c : *safe)
    if (!is_kept(c)) __builtin_trap();
  auto again = mervo::safe_project_name(*safe);
  if (!again || *again != *safe) __builtin_trap();
  return 0;
}
