// Error texts shared by every part of the shell.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace mervo {

// The text of a failed file, process or socket operation: the operating system's message
// followed by its numeric code, e.g. "No such file or directory (os error 2)".
std::string system_error_text(std::error_code ec);
std::string system_error_text(int os_error_number);

// A path as text for the page: converted from the system's form, never failing. Bytes that are
// not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace mervo
