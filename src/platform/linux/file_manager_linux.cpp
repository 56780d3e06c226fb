// The file manager on Linux: the desktop's org.freedesktop.FileManager1 service on the session
// bus (ShowItems selects an item in its folder, ShowFolders opens a folder), and when no such
// service answers, `xdg-open` of the folder.
//
// The service receives file:// URIs made by GLib from the absolute path; xdg-open receives the
// absolute path of a folder (never a file, which it would open with its application), so no
// value starts with "-" or reads as a URL.
#include <gio/gio.h>

#include <cerrno>
#include <memory>

#include "main/error_text.h"
#include "platform/file_manager.h"
#include "platform/process.h"

namespace mervo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// How long a file manager may take to answer (it may have to be started first).
constexpr int kFileManagerTimeoutMs = 5000;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFreeDeleter>;

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
};

// Asks the file manager service to run `method` on the one item `path`. False when no service
// took the request (no session bus, no such service, an error reply, no reply in time).
bool ask_file_manager_service(const char* method, const fs::path& path) {
  ErrorSlot e;
  GChars uri(g_filename_to_uri(path.c_str(), nullptr, &e.error));
  if (!uri) return false;
  // A connection of its own for each request: the session bus is read from the environment as
  // it is now, and nothing stays open between requests.
  GChars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e.error));
  if (!address) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e.error);
  if (bus == nullptr) return false;
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName, method,
                                  g_variant_new("(^ass)", uris, ""), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &e.error);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return reply != nullptr;
}

std::expected<void, std::string> open_with_xdg_open(const fs::path& folder) {
  return launch_detached("xdg-open", {folder.string()});
}

std::expected<void, std::string> require_absolute(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(system_error_text(EINVAL));
  return {};
}

}  // namespace

std::expected<void, std::string> show_item_in_file_manager(const fs::path& item) {
  if (auto r = require_absolute(item); !r) return r;
  if (ask_file_manager_service("ShowItems", item)) return {};
  return open_with_xdg_open(item.parent_path());
}

std::expected<void, std::string> open_folder_in_file_manager(const fs::path& folder) {
  if (auto r = require_absolute(folder); !r) return r;
  if (ask_file_manager_service("ShowFolders", folder)) return {};
  return open_with_xdg_open(folder);
}

}  // namespace mervo::platform
