// The Windows shell's own objects, shared by its parts: the app (hooks, windows, the engine's
// environment, the bridge's open calls) and its windows (the Win32 window and the web view in
// it). Everything here lives on the window thread; other threads reach it only through
// post_to_window_thread. The parts: main_window.cpp (the Win32 window), web_view_windows.cpp
// (the engine's environment, controllers, settings and events), bridge_windows.cpp (command
// calls from WebResourceRequested) and shell_windows.cpp (the app and its event loop).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "WebView2.h"
#include "config/app_config.h"
#include "platform/shell.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/committed_document.h"

namespace mervo::platform::windows {

class WindowsWindow final : public Window {
 public:
  WindowsWindow(std::string label, const config::WindowSettings& settings)
      : label_(std::move(label)), settings_(settings) {}

  std::string label() const override { return label_; }
  Result<void> navigate(const std::string& url) override;
  std::string current_url() const override;
  void close() override;
  void present() override;

  HWND hwnd() const { return hwnd_; }
  void set_hwnd(HWND hwnd) { hwnd_ = hwnd; }
  const config::WindowSettings& settings() const { return settings_; }
  // The window is being destroyed: its web view is closed and let go.
  void forget_window();
  // The web view fills the client area.
  void fit_view();
  // The web view renders (true) or not (false: the window is minimized).
  void show_view(bool visible);
  // Whether the web view can navigate: it exists and the bridge's page script is registered.
  bool ready() const { return view_ && script_registered_; }

  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
  bool script_registered_ = false;
  // Opened once the web view is ready.
  std::optional<std::string> pending_url_;
  CommittedDocument document_;
  // The engine's browser process died and this window's web view is being made again.
  bool recovering_ = false;
  // The document committed when the engine's browser process died, for engine_crashed.
  std::string crashed_url_;

 private:
  std::string label_;
  config::WindowSettings settings_;
  HWND hwnd_ = nullptr;
};

// A command call waiting for its answer. Its engine objects stay on the window thread; workers
// know the call by its id.
struct OpenCall {
  std::string window_label;
  std::string origin;
  Com<ICoreWebView2WebResourceRequestedEventArgs> args;
  Com<ICoreWebView2Deferral> deferral;
};

struct StartupError {
  HRESULT failure = S_OK;
  std::string what;
};

class WindowsApp final : public App {
 public:
  WindowsApp(Hooks hooks, const config::Identity& identity)
      : hooks_(std::move(hooks)),
        identifier_(identity.identifier),
        product_name_(identity.product_name) {}

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;
  Result<std::filesystem::path> known_downloads_dir() const override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Result<void> post_to_window_thread(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void show_open_dialog(const OpenDialogSpec& spec,
                        std::function<void(DialogResult)> done) override;

  std::shared_ptr<WindowsWindow> window_of_hwnd(HWND hwnd);
  // The window whose web view is `view`, compared as COM objects.
  std::shared_ptr<WindowsWindow> window_of_view(ICoreWebView2* view);

  Hooks hooks_;
  std::string identifier_;
  std::string product_name_;
  std::filesystem::path web_view_data_dir_;
  std::map<std::string, std::shared_ptr<WindowsWindow>> windows_;
  std::atomic<bool> loop_ended_{false};
  Com<ICoreWebView2Environment> environment_;
  // The first failure that keeps the web view from starting; told to the user once the event
  // loop has ended, outside the engine's callbacks.
  std::optional<StartupError> startup_failure_;
  std::map<uint64_t, OpenCall> open_calls_;
  uint64_t next_call_id_ = 1;
};

// ---- main_window.cpp ----
// Creates a window of `settings`, placed and sized for the work area of the monitor it is made on.
Result<std::shared_ptr<WindowsWindow>> create_main_window(WindowsApp& app,
                                                          const config::WindowSettings& settings);

// ---- web_view_windows.cpp ----
// Creates the engine's environment with its data in `data_dir`; each window without a web view
// gets one once it exists. Fails when the loader refuses at once.
Result<void> start_environment(WindowsApp& app);
// Records the first start-up failure and closes every window, which ends the event loop.
void fail_startup(WindowsApp& app, HRESULT failure, std::string what);

// ---- bridge_windows.cpp ----
// Answers the bridge's scheme from `view`'s WebResourceRequested.
void attach_bridge(WindowsApp& app, ICoreWebView2* view);
// Answers every call of window `label` still waiting (the window is going).
void end_open_calls(WindowsApp& app, const std::string& label);

}  // namespace mervo::platform::windows
