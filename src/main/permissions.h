// The check every command call passes before dispatch: the command must be one of the
// program's own commands, and the caller the window "main" showing a local page or the Studio
// page of a local app server.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mervo {

enum class Refusal { unknown_command, caller_not_allowed };

struct PermissionError {
  Refusal kind;
  std::string text;
};

// True when `url` matches the Studio page pattern: scheme http, host 127.0.0.1, any port,
// path exactly /studio/video.
bool matches_studio_pattern(std::string_view url);

// True for the shell's own local pages.
bool is_local_page(std::string_view url);

std::expected<void, PermissionError> check_permission(std::string_view command,
                                                      std::string_view window_label,
                                                      std::string_view page_url);

}  // namespace mervo
