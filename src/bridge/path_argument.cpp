/*
 * Builds the path through char8_t so that the text is read as UTF-8 whatever the system's narrow
 * encoding.
 */
#include "bridge/path_argument.h"

#include <string>

namespace mervo {

std::optional<std::filesystem::path> file_path_argument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace mervo
