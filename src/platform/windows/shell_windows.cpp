// The web-view application shell on Windows: a Win32 window hosting a WebView2 controller that
// fills it, the command bridge over the shell's own URI scheme (requests answered from
// WebResourceRequested: the body arrives as a stream of raw bytes, the answer leaves as one),
// events to the page, native dialogs and the path service.
//
// Without a usable WebView2 Runtime the shell says so in a message box, runs nothing of the
// program (no setup hook: no app server) and fails.
#include <windows.h>

#include <shlwapi.h>
#include <shobjidl.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "WebView2.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "platform/windows/known_folders.h"
#include "platform/windows/webview2_com.h"
#include "platform/windows/webview2_runtime.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

using windows::Handler;
using windows::narrow;
using windows::wide;

constexpr wchar_t kIpcScheme[] = L"mervo-ipc";
constexpr wchar_t kIpcFilter[] = L"mervo-ipc://*";
constexpr wchar_t kWindowClass[] = L"MervoStudioWindow";
// IDI_APPLICATION in the program's resources: the icon group of mervo-studio.exe.
constexpr WORD kIconId = 32512;

// A COM pointer that releases what it holds.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  // Holds `p` with one more reference.
  static Com ref(T* p) {
    Com c;
    c.p_ = p;
    if (p) p->AddRef();
    return c;
  }

 private:
  T* p_ = nullptr;
};

std::string hresult_text(HRESULT hr) {
  const DWORD code =
      HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
  return system_error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

std::string take_co_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

class WindowsApp;

class WindowsWindow final : public Window {
 public:
  WindowsWindow(std::string label, HWND window) : label_(std::move(label)), hwnd_(window) {}

  std::string label() const override { return label_; }

  Result<void> navigate(const std::string& url) override {
    if (hwnd_ == nullptr) return std::unexpected("the window's web view is gone");
    if (!view_) {
      // The web view is still being created: it opens this page once it exists.
      pending_url_ = url;
      return {};
    }
    const HRESULT hr = view_->Navigate(wide(url).c_str());
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    return {};
  }

  std::string current_url() const override {
    if (!view_) return pending_url_.value_or("");
    LPWSTR source = nullptr;
    if (FAILED(view_->get_Source(&source))) return "";
    return take_co_string(source);
  }

  void close() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }

  void present() override {
    if (hwnd_ == nullptr) return;
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
  }

  HWND hwnd() const { return hwnd_; }
  void forget_window() {
    hwnd_ = nullptr;
    if (controller_) controller_->Close();
    controller_ = {};
    view_ = {};
  }

  void fit_view() {
    if (!controller_ || hwnd_ == nullptr) return;
    RECT bounds{};
    GetClientRect(hwnd_, &bounds);
    controller_->put_Bounds(bounds);
  }

  // The URL of the document the view committed last (not changed by same-document navigations
  // such as history.pushState).
  std::string committed_url;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
  std::optional<std::string> pending_url_;

 private:
  std::string label_;
  HWND hwnd_;
};

struct MinimumSize {
  int width = 0;
  int height = 0;
};

class WindowsApp final : public App {
 public:
  WindowsApp(Hooks hooks, const config::Identity& identity)
      : hooks_(std::move(hooks)),
        identifier_(identity.identifier),
        product_name_(identity.product_name) {}

  Result<std::filesystem::path> app_data_dir() const override {
    return app_data_dir_for(identifier_);
  }

  Result<std::filesystem::path> resource_dir() const override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length =
          GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) return std::unexpected(windows::last_win32_error());
      if (length < buffer.size()) {
        buffer.resize(length);
        return std::filesystem::path(buffer).parent_path();
      }
      if (buffer.size() > 32768)
        return std::unexpected(windows::win32_error(ERROR_FILENAME_EXCED_RANGE));
      buffer.resize(buffer.size() * 2);
    }
  }

  Result<std::filesystem::path> known_downloads_dir() const override {
    return windows::known_downloads_folder();
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  Result<void> post_to_window_thread(std::function<void()> task) override {
    if (loop_ended_.load()) return std::unexpected("the event loop has ended");
    return windows::post_to_window_thread(std::move(task));
  }

  void emit(std::string_view event, std::string payload_json) override {
    if (!hooks_.bridge.event_script) return;
    std::wstring script = wide(hooks_.bridge.event_script(event, payload_json));
    (void)post_to_window_thread([this, script = std::move(script)] {
      for (auto& [label, window] : windows_)
        if (window->view_) window->view_->ExecuteScript(script.c_str(), nullptr);
    });
  }

  void show_open_dialog(const OpenDialogSpec& spec,
                        std::function<void(DialogResult)> done) override {
    // The dialog runs from the window thread's queue, after this call has returned; its own
    // message loop keeps the window thread serving while it is open.
    auto posted = post_to_window_thread([this, spec, done = std::move(done)] {
      auto owner = windows_.find(spec.owner_window);
      HWND parent = owner == windows_.end() ? nullptr : owner->second->hwnd();
      done(run_open_dialog(spec, parent));
    });
    (void)posted;
  }

  // ---- used by the shell itself ----
  Hooks hooks_;
  std::string identifier_;
  std::string product_name_;
  std::map<std::string, std::shared_ptr<WindowsWindow>> windows_;
  std::atomic<bool> loop_ended_{false};
  Com<ICoreWebView2Environment> environment_;
  MinimumSize minimum_;
  bool developer_tools_ = false;
  std::optional<std::string> startup_failure_;

  std::shared_ptr<WindowsWindow> window_of_hwnd(HWND hwnd) {
    for (auto& [label, w] : windows_)
      if (w->hwnd() == hwnd) return w;
    return nullptr;
  }
  std::shared_ptr<WindowsWindow> window_of_view(ICoreWebView2* view) {
    for (auto& [label, w] : windows_)
      if (w->view_.get() == view) return w;
    return nullptr;
  }

 private:
  static DialogResult run_open_dialog(const OpenDialogSpec& spec, HWND parent) {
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
};

WindowsApp* g_app = nullptr;

// ---- the command bridge ----

BridgeResponse refusal(std::string_view text) {
  return BridgeResponse{400, "text/plain; charset=utf-8", std::string(text)};
}

std::string header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
  BOOL has = FALSE;
  if (headers == nullptr || FAILED(headers->Contains(name, &has)) || !has) return {};
  LPWSTR value = nullptr;
  if (FAILED(headers->GetHeader(name, &value))) return {};
  return take_co_string(value);
}

// Whether the Content-Type carries this run's bridge key ("...;mervo-bridge=KEY").
bool carries_bridge_key(std::string_view content_type, const std::string& key) {
  constexpr std::string_view kParameter = "mervo-bridge=";
  std::string_view given;
  size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < content_type.size() && content_type[at] == ' ') ++at;
    if (content_type.substr(at, kParameter.size()) == kParameter) {
      given = content_type.substr(at + kParameter.size());
      given = given.substr(0, given.find(';'));
      break;
    }
  }
  if (given.size() != key.size() || key.empty()) return false;
  // Compared in full whatever the first difference, so the time taken tells nothing.
  unsigned char differ = 0;
  for (size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

// The whole body, read as it comes: nothing is allocated for a size the request declares.
Result<std::vector<uint8_t>> read_body(IStream* stream) {
  std::vector<uint8_t> body;
  if (stream == nullptr) return body;
  constexpr ULONG kChunk = 64 * 1024;
  size_t used = 0;
  for (;;) {
    if (body.size() < used + kChunk) body.resize(std::max(body.size() * 2, used + kChunk));
    ULONG got = 0;
    const HRESULT hr = stream->Read(body.data() + used, kChunk, &got);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    used += got;
    if (hr == S_FALSE || got == 0) break;
  }
  body.resize(used);
  return body;
}

void send_response(ICoreWebView2WebResourceRequestedEventArgs* args,
                   ICoreWebView2Deferral* deferral, const std::string& origin,
                   const BridgeResponse& answer) {
  if (g_app != nullptr && g_app->environment_) {
    Com<IStream> content;
    content = Com<IStream>();
    IStream* raw = SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                     static_cast<UINT>(answer.body.size()));
    std::wstring headers = wide(fmt::format(
        "Content-Type: {}\r\nAccess-Control-Allow-Origin: {}\r\nCache-Control: no-store",
        answer.content_type, origin.empty() ? "null" : origin));
    Com<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(g_app->environment_->CreateWebResourceResponse(
            raw, answer.status, answer.status == 200 ? L"OK" : L"Bad Request", headers.c_str(),
            response.put())))
      args->put_Response(response.get());
    if (raw != nullptr) raw->Release();
  }
  if (deferral != nullptr) deferral->Complete();
}

HRESULT on_web_resource_requested(ICoreWebView2* sender,
                                  ICoreWebView2WebResourceRequestedEventArgs* args) {
  WindowsApp* app = g_app;
  if (app == nullptr) return S_OK;
  const BridgeHooks& bridge = app->hooks_.bridge;
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put()))) return S_OK;
  LPWSTR uri_text = nullptr;
  request->get_Uri(&uri_text);
  std::string uri = take_co_string(uri_text);
  // Only the bridge's own scheme is answered here.
  if (uri.rfind("mervo-ipc:", 0) != 0) return S_OK;
  LPWSTR method_text = nullptr;
  request->get_Method(&method_text);
  const std::string method = take_co_string(method_text);
  Com<ICoreWebView2HttpRequestHeaders> headers;
  request->get_Headers(headers.put());
  const std::string origin = header(headers.get(), L"Origin");

  Com<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(deferral.put()))) return S_OK;
  Com<ICoreWebView2WebResourceRequestedEventArgs> held =
      Com<ICoreWebView2WebResourceRequestedEventArgs>::ref(args);
  auto respond_now = [&](const BridgeResponse& answer) {
    send_response(args, deferral.get(), origin, answer);
  };

  if (method != "POST") {
    respond_now(refusal(kNotPostText));
    return S_OK;
  }
  if (!bridge.admit || !bridge.call) {
    respond_now(refusal(kNoBridgeText));
    return S_OK;
  }
  auto window = app->window_of_view(sender);
  BridgeRequest call{window ? window->label() : "", window ? window->committed_url : "", origin,
                     uri};
  // The caller is checked before anything of the body is read.
  if (auto admitted = bridge.admit(*app, call); !admitted) {
    respond_now(refusal(admitted.error().message));
    return S_OK;
  }
  if (!carries_bridge_key(header(headers.get(), L"Content-Type"), bridge.key)) {
    respond_now(refusal(kNotFromBridgeText));
    return S_OK;
  }
  Com<IStream> content;
  request->get_Content(content.put());
  auto body = read_body(content.get());
  if (!body) {
    respond_now(refusal(std::string(kUnreadableBodyText) + body.error().message));
    return S_OK;
  }
  bridge.call(
      *app, std::move(call), std::move(*body), [held, deferral, origin](BridgeResponse answer) {
        (void)windows::post_to_window_thread([held, deferral, origin, answer = std::move(answer)] {
          send_response(held.get(), deferral.get(), origin, answer);
        });
      });
  return S_OK;
}

// ---- the window ----

void fail_startup(WindowsApp& app, std::string detail) {
  if (app.startup_failure_) return;
  windows::report_missing_runtime(app.product_name_, detail);
  app.startup_failure_ = std::move(detail);
  for (auto& [label, w] : std::map(app.windows_))
    if (w->hwnd() != nullptr) DestroyWindow(w->hwnd());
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

  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put()))) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(app.developer_tools_ ? TRUE : FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }
  // The page script runs in the top frame only: this call would also run it in child frames.
  const std::wstring script =
      L"if (window.top === window) {\n" + wide(app.hooks_.bridge.page_script) + L"\n}";
  view->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);

  view->AddWebResourceRequestedFilter(kIpcFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  EventRegistrationToken token{};
  auto* requested = new Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>(
      IID_ICoreWebView2WebResourceRequestedEventHandler, on_web_resource_requested);
  view->add_WebResourceRequested(requested, &token);
  requested->Release();

  // The caller check reads the committed document, which only a real navigation changes:
  // ContentLoading comes when a new document has been committed, not for history.pushState.
  auto* loading = new Handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                              ICoreWebView2ContentLoadingEventArgs*>(
      IID_ICoreWebView2ContentLoadingEventHandler,
      [&app](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
        auto w = app.window_of_view(sender);
        LPWSTR source = nullptr;
        if (w && SUCCEEDED(sender->get_Source(&source))) w->committed_url = take_co_string(source);
        return S_OK;
      });
  view->add_ContentLoading(loading, &token);
  loading->Release();

  window->fit_view();
  controller->put_IsVisible(TRUE);
  const std::string first = window->pending_url_.value_or("about:blank");
  window->pending_url_.reset();
  view->Navigate(wide(first).c_str());
}

void create_web_view(WindowsApp& app, const std::shared_ptr<WindowsWindow>& window) {
  auto* created = new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                              ICoreWebView2Controller*>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [&app, window](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
        if (FAILED(hr) || controller == nullptr) {
          fail_startup(app, hresult_text(FAILED(hr) ? hr : E_FAIL));
          return S_OK;
        }
        on_controller(app, window, controller);
        return S_OK;
      });
  const HRESULT hr = app.environment_->CreateCoreWebView2Controller(window->hwnd(), created);
  created->Release();
  if (FAILED(hr)) fail_startup(app, hresult_text(hr));
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  WindowsApp* app = g_app;
  auto window = app ? app->window_of_hwnd(hwnd) : nullptr;
  auto event = [&](WindowEventKind kind) {
    if (window && app->hooks_.window_event) app->hooks_.window_event(*app, *window, kind);
  };
  switch (message) {
    case WM_GETMINMAXINFO: {
      if (app == nullptr) break;
      auto* info = reinterpret_cast<MINMAXINFO*>(l);
      const UINT dpi = GetDpiForWindow(hwnd);
      RECT frame{0, 0, MulDiv(app->minimum_.width, dpi, 96), MulDiv(app->minimum_.height, dpi, 96)};
      AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
      info->ptMinTrackSize.x = frame.right - frame.left;
      info->ptMinTrackSize.y = frame.bottom - frame.top;
      return 0;
    }
    case WM_SIZE:
      if (window) window->fit_view();
      event(WindowEventKind::resized);
      return 0;
    case WM_MOVE:
      if (window && window->controller_) window->controller_->NotifyParentWindowPositionChanged();
      event(WindowEventKind::moved);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(w) != WA_INACTIVE) {
        if (window && window->controller_)
          window->controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        event(WindowEventKind::focused);
      }
      return 0;
    case WM_CLOSE:
      event(WindowEventKind::close_requested);
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      if (app == nullptr || !window) break;
      event(WindowEventKind::destroyed);
      window->forget_window();
      app->windows_.erase(window->label());
      // The app ends when its last window is gone.
      if (app->windows_.empty()) PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

Result<std::shared_ptr<WindowsWindow>> create_window(WindowsApp& app,
                                                     const config::WindowSettings& settings) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  static const ATOM atom = [instance] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconId));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc);
  }();
  if (atom == 0) return std::unexpected(windows::last_win32_error());

  app.minimum_ = {settings.min_width, settings.min_height};
  app.developer_tools_ = settings.developer_tools;
  // The configured size is the client area's, in 96-dpi pixels, scaled for the screen.
  const UINT dpi = GetDpiForSystem();
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!settings.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  RECT frame{0, 0, MulDiv(settings.width, dpi, 96), MulDiv(settings.height, dpi, 96)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  if (settings.centered) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
      const RECT& work = monitor.rcWork;
      x = work.left + std::max(0L, (work.right - work.left - width) / 2);
      y = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
    }
  }
  const std::string label(settings.label);
  // Known to the window procedure before the first message that names it.
  auto window = std::make_shared<WindowsWindow>(label, nullptr);
  HWND hwnd = CreateWindowExW(0, kWindowClass, wide(settings.title).c_str(), style, x, y, width,
                              height, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) return std::unexpected(windows::last_win32_error());
  window = std::make_shared<WindowsWindow>(label, hwnd);
  app.windows_[label] = window;
  if (settings.visible) ShowWindow(hwnd, SW_SHOWNORMAL);
  if (settings.focus) SetForegroundWindow(hwnd);
  window->pending_url_ = std::string(settings.initial_url);
  return window;
}

}  // namespace

Result<void> AppBuilder::run(const config::Identity& identity,
                             const config::WindowSettings& main_window) {
  // Lives until the process ends: tasks posted by other threads may still refer to it.
  if (g_app != nullptr) return std::unexpected("the application is already running");
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) return std::unexpected(hresult_text(com));
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  // No runtime: nothing of the program runs.
  HRESULT missing = S_OK;
  if (windows::installed_webview2_runtime(missing).empty()) {
    const std::string detail = hresult_text(missing);
    windows::report_missing_runtime(identity.product_name, detail);
    return std::unexpected(
        Error(ErrorKind::not_found, fmt::format("the Microsoft Edge WebView2 Runtime is not "
                                                "installed ({})",
                                                detail)));
  }

  g_app = new WindowsApp(hooks_, identity);
  WindowsApp& app = *g_app;
  if (auto attached = windows::attach_window_thread(); !attached) return attached;
  // The program's work before any window exists (the app server's launch among it).
  if (hooks_.prepare) {
    if (auto prepared = hooks_.prepare(app); !prepared) return std::unexpected(prepared.error());
  }

  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto window = create_window(app, main_window);
  if (!window) return std::unexpected(window.error());

  // The environment: the runtime this SDK was made for or newer, the web view's data in the
  // app data folder, and the bridge's scheme open to pages of any origin (the bridge itself
  // admits only the app server's).
  auto* options = new windows::EnvironmentOptions(MERVO_WEBVIEW2_TARGET_VERSION);
  auto* scheme = new windows::SchemeRegistration(kIpcScheme, {L"*"});
  options->add_scheme(scheme);
  scheme->Release();
  auto* created = new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                              ICoreWebView2Environment*>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&app](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(hr) || environment == nullptr) {
          fail_startup(app, hresult_text(FAILED(hr) ? hr : E_FAIL));
          return S_OK;
        }
        app.environment_ = Com<ICoreWebView2Environment>::ref(environment);
        for (auto& [label, w] : std::map(app.windows_)) create_web_view(app, w);
        return S_OK;
      });
  const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, data_dir->c_str(), static_cast<ICoreWebView2EnvironmentOptions*>(options), created);
  created->Release();
  options->Release();
  if (FAILED(started)) {
    fail_startup(app, hresult_text(started));
    windows::detach_window_thread();
    app.loop_ended_.store(true);
    return std::unexpected(Error(
        ErrorKind::not_found,
        fmt::format("the WebView2 environment could not be created ({})", *app.startup_failure_)));
  }

  if (hooks_.setup) {
    if (auto r = hooks_.setup(app); !r) {
      app.loop_ended_.store(true);
      windows::detach_window_thread();
      return std::unexpected(r.error());
    }
  }
  MSG message;
  while (!app.windows_.empty() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  app.loop_ended_.store(true);
  windows::detach_window_thread();
  if (app.startup_failure_)
    return std::unexpected(Error(
        ErrorKind::not_found,
        fmt::format("the WebView2 environment could not be created ({})", *app.startup_failure_)));
  return {};
}

}  // namespace mervo::platform
