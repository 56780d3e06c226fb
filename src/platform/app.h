// The application handle: what startup code and command handlers reach through the web-view
// shell (path service, windows by label, the window thread, events to the page, the state
// registry, native dialogs). The Linux layer implements it with GTK and WebKitGTK; tests use a
// small fake.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/error.h"

namespace mervo::platform {

class App;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Replaces the window's page with `url` (already checked to parse). Window thread only.
  virtual Result<void> navigate(const std::string& url) = 0;
  // The URL of the page shown now.
  virtual std::string current_url() const = 0;
  // Closes (destroys) the window. Window thread only.
  virtual void close() = 0;
  // Shows the window and brings it to the front (restored when minimised). Window thread only.
  virtual void present() = 0;
};

enum class WindowEventKind { close_requested, destroyed, focused, resized, moved, other };

struct OpenDialogSpec {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot, lower case; upper case matches too
  bool multiple = false;
  std::string owner_window = "main";
};

// Chosen files, or nothing when the user cancelled.
using DialogResult = std::optional<std::vector<std::filesystem::path>>;

class App {
 public:
  virtual ~App() = default;

  // Path service. Any thread.
  // The app data folder: the user's roaming application-data folder joined with the identifier.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The folder of the application's installed resources.
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  // The system's known Downloads folder.
  virtual Result<std::filesystem::path> known_downloads_dir() const = 0;

  // The window with this label, or null. Window thread only.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Runs `task` on the window thread. Any thread. Fails once the event loop has ended.
  virtual Result<void> post_to_window_thread(std::function<void()> task) = 0;

  // Sends an event with a JSON payload to every listener of that name in every page. Any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Shows a native file-open dialog owned by the window spec.owner_window. Window thread only;
  // `done` runs on the window thread once the user has chosen or cancelled.
  virtual void show_open_dialog(const OpenDialogSpec& spec,
                                std::function<void(DialogResult)> done) = 0;

  // State registry: one shared value per type.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace mervo::platform
