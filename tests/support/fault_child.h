// The fault tests' stand-in for the shell: a process (tests/helpers/fault_child.cpp) that does
// one piece of the shell's work, with the shell's own code, until a test kills it.
//   fault_child convert <root> <tool folder> <source>
//     converts <source> into the media store of a fake application rooted at <root>;
//   fault_child save-loop <root> <project name> <bytes>
//     saves project_generation(1, bytes), (2, bytes), ... under <project name>, forever.
// Header-only; include from test files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mervo::testing {

inline std::filesystem::path fault_child_program() {
  return MERVO_FAULT_CHILD;
}

// The content of save number `generation`: a first line that names it, then `bytes` filler bytes
// that depend on it, so that a mix of two saves or a cut-off save is never mistaken for one.
inline std::string project_generation(uint64_t generation, size_t bytes) {
  std::string text = "generation " + std::to_string(generation) + "\n";
  text.append(bytes, static_cast<char>('a' + generation % 26));
  return text;
}

// The generation whose whole content `text` is, or nothing.
inline std::optional<uint64_t> whole_generation(std::string_view text, size_t bytes) {
  constexpr std::string_view lead = "generation ";
  const size_t line_end = text.find('\n');
  if (!text.starts_with(lead) || line_end == std::string_view::npos) return std::nullopt;
  uint64_t generation = 0;
  for (char c : text.substr(lead.size(), line_end - lead.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    generation = generation * 10 + static_cast<uint64_t>(c - '0');
  }
  if (text != project_generation(generation, bytes)) return std::nullopt;
  return generation;
}

}  // namespace mervo::testing
