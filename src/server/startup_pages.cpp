/*
 * Gives the main window its startup pages and sends it on to the Studio page. The splash and error
 * pages are whole HTML documents inside data URLs, so they can be shown while the server is not
 * answering and need no file on disk. The navigating functions share one path: look up the main
 * window, parse the URL, then navigate to the parsed text, with a missing window ending the work
 * quietly. Only the splash hands a failure back to its caller; the others return nothing and write
 * it to the log.
 */
#include "server/startup_pages.h"
#include "base/error.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/url.h"
#include "platform/log.h"

namespace mervo {

// Colours are written with %23 because a bare # would start the URL's fragment and cut the page
// off there: %230f172a reaches the style sheet as #0f172a. The string is built during static
// initialization, so another file's static initializer must not rely on it.
const std::string kSplashPageUrl =
    std::string(
        "data:text/html,<!DOCTYPE html><html><head><meta charset='utf-8'><style>*{margin:0;"
        "padding:0;box-sizing:border-box}body{background:%230f172a;display:flex;align-items:"
        "center;justify-content:center;height:100vh;font-family:-apple-system,"
        "BlinkMacSystemFont,'Segoe UI',sans-serif;overflow:hidden}.card{text-align:center;color:"
        "%23f8fafc}.bar-wrap{width:180px;height:3px;background:%231e293b;border-radius:99px;"
        "overflow:hidden;margin:0 auto}.bar{height:100%;width:35%;border-radius:99px;background:"
        "linear-gradient(90deg,%2338bdf8,%23818cf8);animation:slide 1.4s ease-in-out infinite}"
        "@keyframes slide{0%{transform:translateX(-100%)}60%{transform:translateX(400%)}100%{"
        "transform:translateX(400%)}}") +
    "</style></head><body><div class='card'><div class='bar-wrap'><div class='bar'></div></div>"
    "</div></body></html>";

const std::string kStartupErrorPageUrl =
    "data:text/html,<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{margin:0;"
    "background:%230f172a;color:%23f8fafc;font-family:Segoe UI,sans-serif;display:grid;"
    "place-items:center;height:100vh}.card{text-align:center;padding:32px}.title{font-size:22px;"
    "font-weight:700}.detail{color:%2394a3b8;font-size:14px;margin-top:12px}</style></head><body>"
    "<main class='card'><div class='title'>Mervo Studio could not start</div><div "
    "class='detail'>Please restart the app. If the problem continues, check server.log in the "
    "app data folder.</div></main></body></html>";

std::string studio_url(std::string_view server_address) {
  return fmt::format("http://{}/studio/video", server_address);
}

Result<void> show_splash_page(platform::App& app) {
  auto window = app.window(kMainWindowLabel);
  // A missing window counts as success, so the caller sees an error only for a bad URL or a failed
  // navigation.
  if (!window) return {};
  auto url = parse_url(kSplashPageUrl);
  if (!url) return std::unexpected(fmt::format("Invalid startup splash URL: {}", url.error()));
  return window->navigate(url->text);
}

void open_studio(platform::App& app, std::string_view server_address) {
  open_studio_url(app, studio_url(server_address));
}

void open_studio_url(platform::App& app, std::string_view studio_page_url) {
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  auto url = parse_url(studio_page_url);
  if (!url) {
    platform::log_format("Failed to build Studio URL after startup: {}", url.error());
    return;
  }
  if (auto r = window->navigate(url->text); !r)
    platform::log_format("Failed to open Studio after startup: {}", r.error());
}

void show_startup_error_page(platform::App& app) {
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  auto url = parse_url(kStartupErrorPageUrl);
  // The URL is a constant of the program, so no run-time input can make it unparsable. That is why
  // this ends the process, while open_studio_url logs and returns for a URL it was handed.
  if (!url) {
    platform::log_line("static error page URL is valid");
    std::abort();
  }
  if (auto r = window->navigate(url->text); !r)
    platform::log_format("Failed to show Studio startup error: {}", r.error());
}

}  // namespace mervo
