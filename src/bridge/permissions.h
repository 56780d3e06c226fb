// The check every command call passes before anything of it is read: the command must be one
// of the program's own commands, and the caller the window "main" showing a local page or the
// Studio page of the app server this shell started.
//
// The caller is identified by what a page cannot rewrite: the window that holds the calling
// view, the URL of the document the frame committed (a same-document navigation such as
// history.pushState does not change it) and the request's Origin header, which must be that
// document's origin.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mervo {

enum class Refusal { origin_not_accepted, unknown_command, caller_not_allowed };

struct PermissionError {
  Refusal kind;
  std::string text;
};

// The app server this shell started listens on http://127.0.0.1:<port>; registered with the
// application once the startup has chosen the port. Before that, only local pages may call.
struct AppServerOrigin {
  uint16_t port = 0;
};

// Who is calling, as the web view knows it (never as the page says it).
struct Caller {
  std::string_view window_label;
  std::string_view document_url;  // the committed document of the calling frame
  std::string_view origin;        // the request's Origin header; empty when it has none
};

// True when `url` matches the Studio page pattern: scheme http, host 127.0.0.1, any port,
// path exactly /studio/video.
bool matches_studio_pattern(std::string_view url);

// True when `url` is the Studio page of the app server on `server_port`: it matches the pattern
// and its port is exactly that port.
bool is_app_server_studio_page(std::string_view url, std::optional<uint16_t> server_port);

// True for the shell's own local pages.
bool is_local_page(std::string_view url);

// "scheme://host[:port]" of an absolute URL with an authority; empty otherwise.
std::string origin_of(std::string_view url);

// In this order: an Origin other than the document's ("Command calls from origin \"<origin>\"
// are not accepted", "(none)" for a missing one), a command that is not the program's own
// ("Command <name> not found"), a caller outside the grant (the "not allowed on window" text).
std::expected<void, PermissionError> check_permission(std::string_view command,
                                                      const Caller& caller,
                                                      std::optional<uint16_t> server_port);

}  // namespace mervo
