// The splash page, the startup error page and the navigation to the Studio page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/app.h"

namespace mervo {

inline constexpr std::string_view kMainWindowLabel = "main";

extern const std::string kSplashPageUrl;
extern const std::string kStartupErrorPageUrl;

// "http://{address}/studio/video", e.g. http://127.0.0.1:43175/studio/video.
std::string studio_url(std::string_view server_address);

// Window thread. Does nothing without a window "main".
Result<void> show_splash_page(platform::App& app);
void open_studio(platform::App& app, std::string_view server_address);
// The same navigation to a Studio page given whole (the development build's server).
void open_studio_url(platform::App& app, std::string_view studio_page_url);
void show_startup_error_page(platform::App& app);

}  // namespace mervo
