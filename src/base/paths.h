// Paths as text for the page, and the page's text as paths. Paths stay std::filesystem::path
// until the moment they are handed to the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mervo {

// A path as text for the page: converted from the system's form, never failing. Bytes that are
// not valid UTF-8 (on Windows: unpaired UTF-16 surrogates) become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The path that UTF-8 text names, in the system's form.
std::filesystem::path path_from_text(std::string_view text);

// The path's text when it converts without loss (valid UTF-8 bytes on Linux, paired surrogates
// on Windows); nothing otherwise.
std::optional<std::string> exact_path_text(const std::filesystem::path& path);

}  // namespace mervo
