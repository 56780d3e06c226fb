// The engine's side of the Windows shell: the WebView2 environment (its data in the web view's
// own folder, the bridge's scheme registered, the back-forward cache off), one controller and
// web view per window, their settings, and the engine's events: navigations (the committed
// document, which the bridge's caller check reads), new-window requests (never a pop-up),
// permission requests (denied), browser keys the editor keeps from the engine, and the engine's
// processes failing (a new web view on the same window when the browser process is gone).
// Every engine object is created, used and released on the window thread.
#include <fmt/format.h>

#include "platform/log.h"
#include "platform/navigation_enactment.h"
#include "platform/windows/browser_keys.h"
#include "platform/windows/webview2_com.h"
#include "platform/windows/webview2_runtime.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/windows_app.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

constexpr wchar_t kIpcScheme[] = L"mervo-ipc";
// A document restored from the back-forward cache returns under the URL of its history entry,
// which history.pushState may have set: it would come back as a page it never was. Without the
// cache a back or forward navigation loads its document again, as on Linux.
constexpr wchar_t kBrowserArguments[] = L"--disable-features=BackForwardCache";

void create_web_view(WindowsApp& app, const std::shared_ptr<WindowsWindow>& window);

// The navigation hook's decision on a navigation of `label`, enacted with what the engine tells
// of the user's part in it; whether it may go on. The user's browser starts after the engine's
// handler has returned, outside the window thread's queue: ShellExecuteW may run a message loop
// or show UI.
bool decide_and_enact(WindowsApp& app, const std::string& label, std::string url,
                      NavigationKind kind, BOOL user_initiated) {
  return decide_and_enact_navigation(
      app, app.hooks_.navigation, NavigationRequest{label, std::move(url), kind},
      user_initiated ? Gesture::user : Gesture::none,
      [](std::function<void()> start) { (void)post_modal_to_window_thread(std::move(start)); });
}

std::string permission_name(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return "microphone";
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return "camera";
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return "geolocation";
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return "notifications";
    case COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS:
      return "sensors";
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
      return "clipboard read";
    default:
      return fmt::format("kind {}", static_cast<int>(kind));
  }
}

// The web view's settings: no browser furniture in an editor.
void apply_settings(ICoreWebView2* view, ICoreWebView2Controller* controller,
                    const config::WindowSettings& window_settings) {
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put()))) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(window_settings.developer_tools ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsZoomControlEnabled(window_settings.zoom_hotkeys_enabled ? TRUE : FALSE);
    if (auto autofill = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
      autofill->put_IsGeneralAutofillEnabled(FALSE);
      autofill->put_IsPasswordAutosaveEnabled(FALSE);
    }
    if (auto swipe = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
      swipe->put_IsSwipeNavigationEnabled(FALSE);
  }
  // A file dropped on the page goes to the page; one it does not take would navigate to the
  // file, which the navigation check refuses.
  auto dropping = Com<ICoreWebView2Controller>::ref(controller)
                      .as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4);
  if (dropping) dropping->put_AllowExternalDrop(window_settings.file_drop_enabled ? TRUE : FALSE);
}

// The web view of `window` exists and its page script is registered: it may navigate now.
void on_ready(WindowsApp& app, const std::shared_ptr<WindowsWindow>& window) {
  window->script_registered_ = true;
  const bool recovered = std::exchange(window->recovering_, false);
  if (window->pending_url_) {
    const std::string first = *window->pending_url_;
    window->pending_url_.reset();
    window->view_->Navigate(wide(first).c_str());
  }
  if (recovered && app.hooks_.engine_crashed)
    app.hooks_.engine_crashed(app, *window, std::exchange(window->crashed_url_, {}));
}

// The engine's browser process has gone, and every web view with it: each window gets a new
// one from a new environment. Window thread, outside the engine's callbacks.
void recover_from_browser_exit(WindowsApp& app) {
  if (!app.environment_) return;  // already under way
  app.environment_ = {};
  for (auto& [label, window] : app.windows_) {
    end_open_calls(app, label);
    if (window->controller_) window->controller_->Close();
    window->controller_ = {};
    window->view_ = {};
    window->script_registered_ = false;
    window->recovering_ = true;
    window->crashed_url_ = window->document_.url();
    // Without a hook to decide, the page comes back where it was.
    if (!app.hooks_.engine_crashed && !window->document_.url().empty())
      window->pending_url_ = window->document_.url();
  }
  if (auto started = start_environment(app); !started)
    log_line("the web view could not be made again: " + started.error().message);
}

HRESULT on_process_failed(WindowsApp& app, ICoreWebView2* sender,
                          ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  args->get_ProcessFailedKind(&kind);
  auto window = app.window_of_view(sender);
  WindowsApp* owner = &app;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      log_line("the web view's browser process ended unexpectedly; making the web view again");
      (void)windows::post_to_window_thread([owner] { recover_from_browser_exit(*owner); });
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: {
      log_line("the page's renderer process ended unexpectedly");
      if (!window) break;
      std::string label = window->label();
      (void)windows::post_to_window_thread([owner, label] {
        auto it = owner->windows_.find(label);
        if (it == owner->windows_.end() || !it->second->ready()) return;
        if (owner->hooks_.engine_crashed)
          owner->hooks_.engine_crashed(*owner, *it->second, it->second->document_.url());
        else
          it->second->view_->Reload();
      });
      break;
    }
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      log_line("the page's renderer process does not respond");
      break;
    default:
      log_line(fmt::format("a process of the web view ended unexpectedly (kind {})",
                           static_cast<int>(kind)));
      break;
  }
  return S_OK;
}

void add_view_events(WindowsApp& app, ICoreWebView2* view) {
  EventRegistrationToken token{};
  attach_bridge(app, view);

  auto starting = make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                               ICoreWebView2NavigationStartingEventArgs*>(
      [&app](ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) {
        auto window = app.window_of_view(sender);
        if (!window) return S_OK;
        LPWSTR uri_text = nullptr;
        args->get_Uri(&uri_text);
        std::string uri = take_co_string(uri_text);
        UINT64 id = 0;
        args->get_NavigationId(&id);
        BOOL user = FALSE;
        if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
        // Every top-frame navigation (a link, a script, a redirect, a dropped file the page
        // does not take) passes the navigation hook first.
        if (!decide_and_enact(app, window->label(), uri, NavigationKind::top_frame, user)) {
          args->put_Cancel(TRUE);
          window->document_.ended(id);
          return S_OK;
        }
        window->document_.starting(id, std::move(uri));
        return S_OK;
      });
  view->add_NavigationStarting(starting.get(), &token);

  // The caller check reads the committed document, which only a real navigation changes:
  // ContentLoading comes when a new document has been committed, not for history.pushState.
  auto loading = make_handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                              ICoreWebView2ContentLoadingEventArgs*>(
      [&app](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs* args) {
        auto window = app.window_of_view(sender);
        if (!window) return S_OK;
        UINT64 id = 0;
        BOOL error_page = FALSE;
        args->get_NavigationId(&id);
        args->get_IsErrorPage(&error_page);
        window->document_.content_loading(id, error_page != FALSE);
        return S_OK;
      });
  view->add_ContentLoading(loading.get(), &token);

  auto completed = make_handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                ICoreWebView2NavigationCompletedEventArgs*>(
      [&app](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
        auto window = app.window_of_view(sender);
        UINT64 id = 0;
        if (window && SUCCEEDED(args->get_NavigationId(&id))) window->document_.ended(id);
        return S_OK;
      });
  view->add_NavigationCompleted(completed.get(), &token);

  // window.open and target=_blank: never an engine pop-up (Handled without a new web view
  // makes window.open give null); the hook may send the address to the user's browser, when
  // the user asked for it (a click).
  auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NewWindowRequestedEventArgs*>(
      [&app](ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        LPWSTR uri_text = nullptr;
        args->get_Uri(&uri_text);
        BOOL user = FALSE;
        if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
        auto window = app.window_of_view(sender);
        decide_and_enact(app, window ? window->label() : "", take_co_string(uri_text),
                         NavigationKind::new_window, user);
        return S_OK;
      });
  view->add_NewWindowRequested(new_window.get(), &token);

  auto permission = make_handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2PermissionRequestedEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        COREWEBVIEW2_PERMISSION_KIND kind{};
        args->get_PermissionKind(&kind);
        LPWSTR uri_text = nullptr;
        args->get_Uri(&uri_text);
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        log_line(fmt::format("denied the {} permission to {}", permission_name(kind),
                             take_co_string(uri_text)));
        return S_OK;
      });
  view->add_PermissionRequested(permission.get(), &token);

  auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                             ICoreWebView2ProcessFailedEventArgs*>(
      [&app](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
        return on_process_failed(app, sender, args);
      });
  view->add_ProcessFailed(failed.get(), &token);
}

void add_controller_events(ICoreWebView2Controller* controller) {
  EventRegistrationToken token{};
  auto keys = make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                           ICoreWebView2AcceleratorKeyPressedEventArgs*>(
      [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        COREWEBVIEW2_KEY_EVENT_KIND kind{};
        UINT key = 0;
        args->get_KeyEventKind(&kind);
        args->get_VirtualKey(&key);
        const bool down = kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
                          kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
        if (down && blocked_browser_key(key, current_key_modifiers())) args->put_Handled(TRUE);
        return S_OK;
      });
  controller->add_AcceleratorKeyPressed(keys.get(), &token);
}

void on_controller(WindowsApp& app, const std::shared_ptr<WindowsWindow>& window,
                   ICoreWebView2Controller* controller) {
  if (window->hwnd() == nullptr) {
    controller->Close();
    return;
  }
  window->controller_ = Com<ICoreWebView2Controller>::ref(controller);
  controller->get_CoreWebView2(window->view_.put());
  ICoreWebView2* view = window->view_.get();
  if (view == nullptr) {
    fail_startup(app, E_NOINTERFACE, "the web view could not be created");
    return;
  }
  apply_settings(view, controller, window->settings());
  add_view_events(app, view);
  add_controller_events(controller);
  window->fit_view();
  window->show_view(!IsIconic(window->hwnd()));

  // The page script runs in the top frame only: this call would also run it in child frames.
  // Registering it takes a round trip to the engine; nothing is navigated to before it is done,
  // or the first page could load without the bridge.
  const std::wstring script =
      L"if (window.top === window) {\n" + wide(app.hooks_.bridge.page_script) + L"\n}";
  Com<ICoreWebView2> registered_on = window->view_;
  auto registered =
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                   LPCWSTR>([&app, window, registered_on](HRESULT hr, LPCWSTR) {
        // The window or its web view may have gone meanwhile.
        if (window->hwnd() == nullptr || window->view_.get() != registered_on.get()) return S_OK;
        if (FAILED(hr)) {
          fail_startup(app, hr, "the page script could not be registered");
          return S_OK;
        }
        on_ready(app, window);
        return S_OK;
      });
  const HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(script.c_str(), registered.get());
  if (FAILED(hr)) fail_startup(app, hr, "the page script could not be registered");
}

void create_web_view(WindowsApp& app, const std::shared_ptr<WindowsWindow>& window) {
  auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                              ICoreWebView2Controller*>(
      [&app, window](HRESULT hr, ICoreWebView2Controller* controller) {
        if (FAILED(hr) || controller == nullptr) {
          fail_startup(app, FAILED(hr) ? hr : E_FAIL, "the web view could not be created");
          return S_OK;
        }
        on_controller(app, window, controller);
        return S_OK;
      });
  const HRESULT hr = app.environment_->CreateCoreWebView2Controller(window->hwnd(), created.get());
  if (FAILED(hr)) fail_startup(app, hr, "the web view could not be created");
}

}  // namespace

Result<void> WindowsWindow::navigate(const std::string& url) {
  if (hwnd_ == nullptr) return std::unexpected("the window's web view is gone");
  if (!ready()) {
    // The web view is still being made: it opens this page once it can.
    pending_url_ = url;
    return {};
  }
  const HRESULT hr = view_->Navigate(wide(url).c_str());
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  return {};
}

std::string WindowsWindow::current_url() const {
  if (!ready()) return pending_url_.value_or("");
  LPWSTR source = nullptr;
  if (FAILED(view_->get_Source(&source))) return "";
  return take_co_string(source);
}

void fail_startup(WindowsApp& app, HRESULT failure, std::string what) {
  if (app.startup_failure_) return;
  log_line(fmt::format("{} ({})", what, hresult_text(failure)));
  app.startup_failure_ = StartupError{failure, std::move(what)};
  for (auto& [label, w] : std::map(app.windows_))
    if (w->hwnd() != nullptr) DestroyWindow(w->hwnd());
}

Result<void> start_environment(WindowsApp& app) {
  // The oldest runtime that has what the shell needs, or a newer one, and the bridge's scheme
  // open to pages of any origin (the bridge itself admits only the app server's).
  auto options = Com<EnvironmentOptions>::adopt(new EnvironmentOptions(kOldestUsableRuntime));
  options->put_AdditionalBrowserArguments(kBrowserArguments);
  auto scheme = Com<SchemeRegistration>::adopt(new SchemeRegistration(kIpcScheme, {L"*"}));
  options->add_scheme(scheme.get());
  auto created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                              ICoreWebView2Environment*>(
      [&app](HRESULT hr, ICoreWebView2Environment* environment) {
        if (FAILED(hr) || environment == nullptr) {
          fail_startup(app, FAILED(hr) ? hr : E_FAIL,
                       "the web view's environment could not be created");
          return S_OK;
        }
        app.environment_ = Com<ICoreWebView2Environment>::ref(environment);
        for (auto& [label, w] : std::map(app.windows_))
          if (!w->view_ && w->hwnd() != nullptr) create_web_view(app, w);
        return S_OK;
      });
  const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, app.web_view_data_dir_.c_str(),
      static_cast<ICoreWebView2EnvironmentOptions*>(options.get()), created.get());
  if (FAILED(started)) {
    fail_startup(app, started, "the web view's environment could not be created");
    return std::unexpected(Error(ErrorKind::failed, hresult_text(started)));
  }
  return {};
}

}  // namespace mervo::platform::windows
