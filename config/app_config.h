// The application's fixed configuration: identity, the main window and the permission set of
// the Studio page. Built into the program; nothing here is read at run time.
#pragma once

#include <array>
#include <string_view>

#include "config/version.h"

namespace mervo::config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_authors;
  std::string_view package_description;
  std::string_view package_name;
};

inline constexpr Identity kIdentity{
    .product_name = "Mervo Studio",
    .version = MERVO_VERSION_TEXT,
    .identifier = "com.mervo.studio",
    .package_authors = "Mervo Team",
    .package_description = "Mervo Studio - Professional video editing desktop app",
    .package_name = "mervo-studio",
};

struct WindowSettings {
  std::string_view label;
  std::string_view title;
  std::string_view initial_url;
  int width;
  int height;
  int min_width;
  int min_height;
  bool centered;
  bool resizable;
  bool visible;
  bool focus;
  bool file_drop_enabled;
  bool zoom_hotkeys_enabled;
  // The engine's developer tools (WebKitGTK's inspector, WebView2's DevTools): on only in the
  // development build.
  bool developer_tools = false;
};

inline constexpr WindowSettings kMainWindow{
    .label = "main",
    .title = "Mervo Studio",
    .initial_url = "about:blank",
    .width = 1400,
    .height = 900,
    .min_width = 1000,
    .min_height = 700,
    .centered = true,
    .resizable = true,
    .visible = true,
    .focus = true,
    .file_drop_enabled = true,
    .zoom_hotkeys_enabled = false,
};

// The development build (mervo-studio-dev) keeps its own app data folder, so that a developer's
// test projects never mix with their real ones; its window says what it is and offers the
// engine's developer tools.
inline constexpr Identity kDevIdentity = [] {
  Identity identity = kIdentity;
  identity.identifier = "com.mervo.studio.dev";
  return identity;
}();

inline constexpr WindowSettings kDevMainWindow = [] {
  WindowSettings window = kMainWindow;
  window.title = "Mervo Studio (development)";
  window.developer_tools = true;
  return window;
}();

// The program's own permission: every command the Studio page may call, in this order.
inline constexpr std::string_view kDesktopCommandsPermission = "desktop-commands";
inline constexpr std::array<std::string_view, 21> kDesktopCommands{
    "get_app_data_dir",
    "list_projects",
    "save_project",
    "load_project",
    "delete_project",
    "save_project_meta",
    "list_projects_meta",
    "import_desktop_videos",
    "convert_desktop_video",
    "prepare_desktop_audio",
    "cleanup_desktop_audio",
    "list_desktop_sounds",
    "import_desktop_sound",
    "get_desktop_sound_default",
    "set_desktop_sound_default",
    "save_export_to_downloads",
    "open_downloads_folder",
    "reveal_in_explorer",
    "start_export_stream",
    "write_export_stream_chunk",
    "finish_export_stream",
};

// Who may call those commands: the window "main", showing either one of the shell's own local
// pages or a remote page whose URL matches the Studio page pattern.
struct Grant {
  std::string_view window;
  bool local_pages;
  std::string_view remote_url_pattern;
};

inline constexpr Grant kStudioGrant{
    .window = "main",
    .local_pages = true,
    .remote_url_pattern = "http://127.0.0.1:*/studio/video",
};

// Pages the shell serves from the application's own assets use this URL scheme.
inline constexpr std::string_view kLocalPageScheme = "mervo-app";

// Files the packaging step uses; the shell does not read them at run time.
inline constexpr std::array<std::string_view, 4> kPackagingIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

}  // namespace mervo::config
