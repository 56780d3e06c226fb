// The Win32 window of the shell: its class, its placement on the work area of the monitor it
// is made on, at that monitor's scale, its minimum size, its moves between monitors of other scales
// (WM_DPICHANGED), the end of the session (logoff, shutdown, Restart Manager: the close path),
// and the window events the program receives.
#include <algorithm>

#include "platform/windows/window_placement.h"
#include "platform/windows/windows_app.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

constexpr wchar_t kWindowClass[] = L"MervoStudioWindow";
// IDI_APPLICATION in the program's resources: the icon group of mervo-studio.exe.
constexpr WORD kIconId = 32512;

DWORD window_style(const config::WindowSettings& settings) {
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!settings.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

// The outer size of a window whose client area is `client` (96-dpi pixels) at `dpi`.
SIZE outer_size(SIZE client, DWORD style, UINT dpi) {
  const SIZE scaled = scale_for_dpi(client, dpi);
  RECT frame{0, 0, scaled.cx, scaled.cy};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

// What CreateWindowExW hands to the window's first message.
struct Creating {
  WindowsApp* app;
  WindowsWindow* window;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    const auto* creating =
        static_cast<const Creating*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creating->app));
    creating->window->set_hwnd(hwnd);
    return DefWindowProcW(hwnd, message, w, l);
  }
  auto* app = reinterpret_cast<WindowsApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  auto window = app ? app->window_of_hwnd(hwnd) : nullptr;
  auto event = [&](WindowEventKind kind) {
    if (window && app->hooks_.window_event) app->hooks_.window_event(*app, *window, kind);
  };
  switch (message) {
    case WM_GETMINMAXINFO: {
      if (!window) break;
      auto* info = reinterpret_cast<MINMAXINFO*>(l);
      const auto& settings = window->settings();
      const SIZE minimum = outer_size(SIZE{settings.min_width, settings.min_height},
                                      window_style(settings), GetDpiForWindow(hwnd));
      info->ptMinTrackSize.x = minimum.cx;
      info->ptMinTrackSize.y = minimum.cy;
      return 0;
    }
    case WM_DPICHANGED: {
      // The system's rectangle for the new scale keeps the window where the user put it.
      const auto* suggested = reinterpret_cast<const RECT*>(l);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (window) {
        // A minimized window's web view stops rendering, and comes back on restore.
        if (w == SIZE_MINIMIZED || w == SIZE_RESTORED || w == SIZE_MAXIMIZED)
          window->show_view(w != SIZE_MINIMIZED);
        window->fit_view();
      }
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
    case WM_QUERYENDSESSION:
      // Logoff, shutdown or an installer's Restart Manager: nothing holds the session up (what
      // the page saves is on disk once its call has answered).
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: once this returns, the process may be ended at any moment. The close
      // path runs now, as for WM_CLOSE: the app server is taken from its supervisor (which then
      // never starts it again) and ended, and the event loop ends.
      if (w) {
        event(WindowEventKind::close_requested);
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_DESTROY: {
      if (!window) break;
      event(WindowEventKind::destroyed);
      // No call of this window's page waits for ever: what is still open is answered now.
      end_open_calls(*app, window->label());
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

// Sizes (and, when centred, places) the hidden window `hwnd` for the monitor it is on.
void place_on_its_monitor(HWND hwnd, const config::WindowSettings& settings, DWORD style) {
  const UINT dpi = GetDpiForWindow(hwnd);
  const SIZE wanted = outer_size(SIZE{settings.width, settings.height}, style, dpi);
  const SIZE minimum = outer_size(SIZE{settings.min_width, settings.min_height}, style, dpi);
  RECT work{0, 0, wanted.cx, wanted.cy};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
    work = monitor.rcWork;
  RECT placed = fit_in_work_area(wanted, minimum, work, settings.centered);
  if (!settings.centered) {
    // Where the system put it, moved in as far as the work area lets it.
    RECT now{};
    GetWindowRect(hwnd, &now);
    const LONG width = placed.right - placed.left;
    const LONG height = placed.bottom - placed.top;
    const LONG x = std::max(work.left, std::min(now.left, work.right - width));
    const LONG y = std::max(work.top, std::min(now.top, work.bottom - height));
    placed = RECT{x, y, x + width, y + height};
  }
  SetWindowPos(hwnd, nullptr, placed.left, placed.top, placed.right - placed.left,
               placed.bottom - placed.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

Result<void> register_window_class(HINSTANCE instance) {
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
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected(last_win32_error());
  return {};
}

}  // namespace

void WindowsWindow::close() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

void WindowsWindow::present() {
  if (hwnd_ == nullptr) return;
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void WindowsWindow::forget_window() {
  hwnd_ = nullptr;
  if (controller_) controller_->Close();
  controller_ = {};
  view_ = {};
  script_registered_ = false;
}

void WindowsWindow::show_view(bool visible) {
  if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void WindowsWindow::fit_view() {
  if (!controller_ || hwnd_ == nullptr) return;
  RECT bounds{};
  GetClientRect(hwnd_, &bounds);
  controller_->put_Bounds(bounds);
}

Result<std::shared_ptr<WindowsWindow>> create_main_window(WindowsApp& app,
                                                          const config::WindowSettings& settings) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (auto registered = register_window_class(instance); !registered)
    return std::unexpected(registered.error());

  // Made hidden where the system puts a new window (the monitor it was started on), then sized
  // for that monitor: the configured sizes are the client area's, in 96-dpi pixels, scaled for
  // the monitor's own DPI (not the DPI the user signed in with), and the window fits its work
  // area (a 1400x900 window at 150 % does not fit a 1080p screen), never below the minimum size.
  const DWORD style = window_style(settings);
  const std::string label(settings.label);
  // Known to the window procedure before the first message that names it.
  auto window = std::make_shared<WindowsWindow>(label, settings);
  app.windows_[label] = window;
  Creating creating{&app, window.get()};
  HWND hwnd = CreateWindowExW(0, kWindowClass, wide(settings.title).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, settings.width, settings.height, nullptr, nullptr,
                              instance, &creating);
  if (hwnd == nullptr) {
    app.windows_.erase(label);
    return std::unexpected(last_win32_error());
  }
  place_on_its_monitor(hwnd, settings, style);
  if (settings.visible) ShowWindow(hwnd, SW_SHOWNORMAL);
  if (settings.focus) SetForegroundWindow(hwnd);
  window->pending_url_ = std::string(settings.initial_url);
  return window;
}

}  // namespace mervo::platform::windows
