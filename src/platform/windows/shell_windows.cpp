// The web-view application shell on Windows: a Win32 window (main_window.cpp) hosting a
// WebView2 controller that fills it (web_view_windows.cpp), the command bridge over the shell's
// own URI scheme (bridge_windows.cpp), events to the page, native dialogs and the path service.
//
// When the web view cannot start (no runtime, its data folder in use or out of reach, any other
// failure) the shell says which in a message box, once the engine's callbacks and the event loop
// are over, and fails; without a runtime at all it runs nothing of the program (no prepare or
// setup hook: no app server).
#include <windows.h>

#include <shobjidl.h>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "platform/windows/known_folders.h"
#include "platform/windows/webview2_runtime.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/windows_app.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace windows {

Result<std::filesystem::path> WindowsApp::app_data_dir() const {
  return app_data_dir_for(identifier_);
}

Result<std::filesystem::path> WindowsApp::resource_dir() const {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(last_win32_error());
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    if (buffer.size() > 32768) return std::unexpected(win32_error(ERROR_FILENAME_EXCED_RANGE));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> WindowsApp::known_downloads_dir() const {
  return known_downloads_folder();
}

std::shared_ptr<Window> WindowsApp::window(std::string_view label) {
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second;
}

Result<void> WindowsApp::post_to_window_thread(std::function<void()> task) {
  if (loop_ended_.load()) return std::unexpected("the event loop has ended");
  return windows::post_to_window_thread(std::move(task));
}

void WindowsApp::emit(std::string_view event, std::string payload_json) {
  if (!hooks_.bridge.event_script) return;
  std::wstring script = wide(hooks_.bridge.event_script(event, payload_json));
  (void)post_to_window_thread([this, script = std::move(script)] {
    for (auto& [label, window] : windows_)
      if (window->ready()) window->view_->ExecuteScript(script.c_str(), nullptr);
  });
}

namespace {

DialogResult run_open_dialog(const OpenDialogSpec& spec, HWND parent) {
  Com<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()))))
    return std::nullopt;
  dialog->SetTitle(wide(spec.title).c_str());
  std::wstring patterns;
  for (const auto& ext : spec.extensions) {
    if (!patterns.empty()) patterns += L';';
    patterns += L"*." + wide(ext);  // the system matches either letter case
  }
  const std::wstring name = wide(spec.filter_name);
  COMDLG_FILTERSPEC filter{name.c_str(), patterns.c_str()};
  dialog->SetFileTypes(1, &filter);
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST;
  if (spec.multiple) options |= FOS_ALLOWMULTISELECT;
  dialog->SetOptions(options);
  if (FAILED(dialog->Show(parent))) return std::nullopt;  // cancelled (or could not show)
  Com<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.put()))) return std::nullopt;
  DWORD count = 0;
  items->GetCount(&count);
  std::vector<std::filesystem::path> paths;
  for (DWORD i = 0; i < count; ++i) {
    Com<IShellItem> item;
    if (FAILED(items->GetItemAt(i, item.put()))) continue;
    LPWSTR path = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
      paths.emplace_back(path);
      CoTaskMemFree(path);
    }
  }
  return paths;
}

}  // namespace

void WindowsApp::show_open_dialog(const OpenDialogSpec& spec,
                                  std::function<void(DialogResult)> done) {
  // The dialog runs on the window thread after this call has returned, outside the queue's
  // slices: its own message loop keeps the window thread serving while it is open (answers,
  // events, raise requests).
  if (loop_ended_.load()) return;
  auto posted = windows::post_modal_to_window_thread([this, spec, done = std::move(done)] {
    auto owner = windows_.find(spec.owner_window);
    HWND parent = owner == windows_.end() ? nullptr : owner->second->hwnd();
    done(run_open_dialog(spec, parent));
  });
  (void)posted;
}

std::shared_ptr<WindowsWindow> WindowsApp::window_of_hwnd(HWND hwnd) {
  for (auto& [label, w] : windows_)
    if (w->hwnd() == hwnd) return w;
  return nullptr;
}

std::shared_ptr<WindowsWindow> WindowsApp::window_of_view(ICoreWebView2* view) {
  for (auto& [label, w] : windows_)
    if (w->view_ && same_com_object(w->view_.get(), view)) return w;
  return nullptr;
}

}  // namespace windows

namespace {

using windows::StartupFailure;

// The web view did not start: tells the user why (outside every engine callback) and gives the
// error run() returns.
Error startup_error(const windows::WindowsApp& app, HRESULT failure, const std::string& what) {
  const std::string detail = windows::hresult_text(failure);
  const StartupFailure kind = windows::classify_startup_failure(failure);
  windows::report_startup_failure(
      app.product_name_,
      windows::startup_failure_text(kind, app.product_name_, detail,
                                    windows::narrow(app.web_view_data_dir_.wstring())));
  if (kind == StartupFailure::no_runtime)
    return Error(ErrorKind::not_found,
                 fmt::format("the Microsoft Edge WebView2 Runtime is not installed ({})", detail));
  return Error(ErrorKind::failed, fmt::format("{} ({})", what, detail));
}

}  // namespace

Result<void> AppBuilder::run(const config::Identity& identity,
                             const config::WindowSettings& main_window) {
  // Lives until the process ends: tasks posted by other threads may still refer to it.
  static windows::WindowsApp* running = nullptr;
  if (running != nullptr) return std::unexpected("the application is already running");
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) return std::unexpected(windows::hresult_text(com));
  // The manifest says so too; this covers a copy of the program without it.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  running = new windows::WindowsApp(hooks_, identity);
  windows::WindowsApp& app = *running;
  auto web_view_dir = web_view_data_dir_for(identity.identifier);
  if (!web_view_dir) return std::unexpected(web_view_dir.error());
  app.web_view_data_dir_ = *web_view_dir;

  // No runtime, or one too old: nothing of the program runs.
  HRESULT missing = S_OK;
  const std::wstring runtime = windows::installed_webview2_runtime(missing);
  if (runtime.empty()) return std::unexpected(startup_error(app, missing, "no WebView2 Runtime"));
  if (windows::runtime_older_than(runtime, windows::kOldestUsableRuntime)) {
    const std::string found = windows::narrow(runtime);
    const std::string needed = windows::narrow(windows::kOldestUsableRuntime);
    windows::report_startup_failure(app.product_name_,
                                    windows::old_runtime_text(app.product_name_, found, needed));
    return std::unexpected(
        Error(ErrorKind::not_found,
              fmt::format("the Microsoft Edge WebView2 Runtime is too old: found {}, need {}",
                          found, needed)));
  }

  // An installer's Restart Manager that closes the program for an update starts it again
  // afterwards; a crash, a hang or a reboot does not.
  if (const HRESULT registered = RegisterApplicationRestart(
          nullptr, RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT);
      FAILED(registered))
    log_line("could not register for a restart after an update: " +
             windows::hresult_text(registered));

  if (auto attached = windows::attach_window_thread(); !attached) return attached;
  // The program's work before any window exists (the app server's launch among it).
  if (hooks_.prepare) {
    if (auto prepared = hooks_.prepare(app); !prepared) return std::unexpected(prepared.error());
  }

  auto window = windows::create_main_window(app, main_window);
  if (!window) return std::unexpected(window.error());

  auto end_loop = [&app] {
    app.loop_ended_.store(true);
    windows::detach_window_thread();
  };
  if (auto started = windows::start_environment(app); !started) {
    end_loop();
    return std::unexpected(
        startup_error(app, app.startup_failure_->failure, app.startup_failure_->what));
  }

  if (hooks_.setup) {
    if (auto r = hooks_.setup(app); !r) {
      end_loop();
      return std::unexpected(r.error());
    }
  }
  MSG message;
  while (!app.windows_.empty() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  end_loop();
  if (app.startup_failure_)
    return std::unexpected(
        startup_error(app, app.startup_failure_->failure, app.startup_failure_->what));
  return {};
}

}  // namespace mervo::platform
