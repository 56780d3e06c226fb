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

// The one server whose pages may call, registered with the application once the startup knows
// it; before that, only local pages may call. Held as its origin, a value: whatever admits pages
// (this check, the navigation policy) takes it from here rather than working it out again.
class AppServerOrigin {
 public:
  enum class Pages { studio_page, any_page };

  // The app server this shell started on http://127.0.0.1:<port>: its Studio page may call.
  explicit AppServerOrigin(uint16_t port);
  // The developer's own server of the development build ("http://localhost:3000", as
  // origin_text gives it), whose page the window shows at `page_url`: any page of it may call.
  static AppServerOrigin development_server(std::string origin, std::string page_url);

  // "http://127.0.0.1:43175"
  const std::string& origin() const { return origin_; }
  // The page the window shows once the server answers: "http://127.0.0.1:43175/studio/video".
  const std::string& page_url() const { return page_url_; }
  Pages pages() const { return pages_; }
  // Whether a committed document at `url` is one of this server's pages that may call.
  bool admits(std::string_view url) const;

 private:
  AppServerOrigin(std::string origin, std::string page_url, Pages pages)
      : origin_(std::move(origin)), page_url_(std::move(page_url)), pages_(pages) {}
  std::string origin_;
  std::string page_url_;
  Pages pages_;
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

// True for the shell's own local pages.
bool is_local_page(std::string_view url);

// "scheme://host[:port]" of an absolute URL with an authority; empty otherwise.
std::string origin_of(std::string_view url);

// In this order: an Origin other than the document's ("Command calls from origin \"<origin>\"
// are not accepted", "(none)" for a missing one), a command that is not the program's own
// ("Command <name> not found"), a caller outside the grant (the "not allowed on window" text).
// `server` is null while no server is known.
std::expected<void, PermissionError> check_permission(std::string_view command,
                                                      const Caller& caller,
                                                      const AppServerOrigin* server);

}  // namespace mervo
