// The file manager on Linux: the desktop's org.freedesktop.FileManager1 service on the session
// bus (ShowItems selects an item in its folder, ShowFolders opens a folder), and when no such
// service answers, `xdg-open` of the folder.
//
// The service receives file:// URIs made by GLib from the absolute path; xdg-open receives the
// absolute path of a folder (never a file, which it would open with its application), so no
// value starts with "-" or reads as a URL.
//
// Everything on the bus is asynchronous (connection, call, close): the window thread's main
// loop carries each request from step to step, and the caller's `done` runs from it.
#include <gio/gio.h>

#include <cerrno>
#include <memory>

#include "base/error.h"
#include "platform/file_manager.h"
#include "platform/process.h"
#include "platform/system_error.h"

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

// One request on its way: asked of the service, then, when the service did not take it, handed
// to xdg-open.
struct Request {
  const char* method = nullptr;
  fs::path folder_to_open;  // what xdg-open gets
  FileManagerDone done;
  std::string uri;
  GDBusConnection* bus = nullptr;

  ~Request() {
    if (bus == nullptr) return;
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
};

// Ends a request: the service took it, or xdg-open is started now.
void finish(std::unique_ptr<Request> request, bool service_took_it) {
  Result<void> result;
  if (!service_took_it) result = launch_detached("xdg-open", {request->folder_to_open.string()});
  FileManagerDone done = std::move(request->done);
  request.reset();
  done(std::move(result));
}

// Runs `step` from the window thread's main loop, after the current call has returned.
void later(std::unique_ptr<Request> request, void (*step)(std::unique_ptr<Request>)) {
  struct Pending {
    std::unique_ptr<Request> request;
    void (*step)(std::unique_ptr<Request>);
  };
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer p) -> gboolean {
        auto* pending = static_cast<Pending*>(p);
        pending->step(std::move(pending->request));
        return G_SOURCE_REMOVE;
      },
      new Pending{std::move(request), step}, +[](gpointer p) { delete static_cast<Pending*>(p); });
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer p) {
  std::unique_ptr<Request> request(static_cast<Request*>(p));
  ErrorSlot e;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e.error);
  if (reply != nullptr) g_variant_unref(reply);
  finish(std::move(request), reply != nullptr);
}

void on_connected(GObject*, GAsyncResult* result, gpointer p) {
  std::unique_ptr<Request> request(static_cast<Request*>(p));
  ErrorSlot e;
  request->bus = g_dbus_connection_new_for_address_finish(result, &e.error);
  if (request->bus == nullptr) return finish(std::move(request), false);
  const gchar* uris[] = {request->uri.c_str(), nullptr};
  GDBusConnection* bus = request->bus;
  const char* method = request->method;
  g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, method,
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kFileManagerTimeoutMs, nullptr, on_reply, request.release());
}

// Asks the file manager service to run `method` on the one item; falls back to xdg-open when no
// service takes the request (no session bus, no such service, an error reply, no reply in time).
void ask_file_manager(const char* method, const fs::path& item, const fs::path& folder_to_open,
                      FileManagerDone done) {
  auto request = std::make_unique<Request>();
  request->method = method;
  request->folder_to_open = folder_to_open;
  request->done = std::move(done);
  if (!item.is_absolute()) {
    return later(
        std::move(request), +[](std::unique_ptr<Request> r) {
          FileManagerDone done = std::move(r->done);
          r.reset();
          done(std::unexpected(os_error(std::errc::invalid_argument)));
        });
  }
  ErrorSlot e;
  GChars uri(g_filename_to_uri(item.c_str(), nullptr, &e.error));
  // A connection of its own for each request: the session bus is read from the environment as
  // it is now, and nothing stays open between requests.
  GChars address(uri ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e.error)
                     : nullptr);
  if (!uri || !address) {
    return later(
        std::move(request), +[](std::unique_ptr<Request> r) { finish(std::move(r), false); });
  }
  request->uri = uri.get();
  g_dbus_connection_new_for_address(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, on_connected, request.release());
}

}  // namespace

void show_item_in_file_manager(const fs::path& item, FileManagerDone done) {
  ask_file_manager("ShowItems", item, item.parent_path(), std::move(done));
}

void open_folder_in_file_manager(const fs::path& folder, FileManagerDone done) {
  ask_file_manager("ShowFolders", folder, folder, std::move(done));
}

}  // namespace mervo::platform
