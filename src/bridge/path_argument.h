// Paths that the page sends as text, for the commands whose argument names a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mervo {

// The path of UTF-8 text that names a file, or nothing when the text holds a NUL character: the
// system ends a file name at its first NUL, so such a text would reach another file than the
// one it spells out.
std::optional<std::filesystem::path> file_path_argument(std::string_view text);

}  // namespace mervo
