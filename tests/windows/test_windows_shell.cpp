// The Win32 + WebView2 shell: the main window of the fixed configuration, posting to the window
// thread, and the end of the app with its last window. It needs the WebView2 Runtime, which
// Wine does not have; there it is skipped (the no-runtime path is test_windows_no_runtime).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/app_config.h"
#include "platform/shell.h"
#include "platform/windows/webview2_runtime.h"

namespace mervo::platform {
namespace {

TEST(WindowsShell, MainWindowOfTheConfigurationAndItsEnd) {
  HRESULT failure = S_OK;
  if (windows::installed_webview2_runtime(failure).empty())
    GTEST_SKIP() << "real Windows only: no WebView2 Runtime here (as under Wine)";
  std::atomic<bool> set_up{false};
  std::atomic<int> destroyed{0};
  RECT client{};
  std::string label;
  auto ran = AppBuilder()
                 .setup([&](App& app) -> Result<void> {
                   auto main = app.window("main");
                   if (!main) return std::unexpected("no main window");
                   label = main->label();
                   HWND hwnd = FindWindowW(L"MervoStudioWindow", nullptr);
                   if (hwnd != nullptr) GetClientRect(hwnd, &client);
                   set_up = true;
                   // From another thread, as the startup worker does; the app ends with its window.
                   std::thread([&app] {
                     (void)app.post_to_window_thread([&app] {
                       if (auto w = app.window("main")) w->close();
                     });
                   }).detach();
                   return {};
                 })
                 .on_window_event([&](App&, Window&, WindowEventKind kind) {
                   if (kind == WindowEventKind::destroyed) ++destroyed;
                 })
                 .run(config::kIdentity, config::kMainWindow);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(set_up);
  EXPECT_EQ(label, "main");
  EXPECT_EQ(destroyed.load(), 1);
  // The configured client size at the screen's scale when the work area holds it; otherwise
  // the work area, never less than the minimum size.
  const UINT dpi = GetDpiForSystem();
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
  const LONG work_width = monitor.rcWork.right - monitor.rcWork.left;
  const LONG work_height = monitor.rcWork.bottom - monitor.rcWork.top;
  const LONG width = client.right - client.left;
  const LONG height = client.bottom - client.top;
  EXPECT_LE(width, MulDiv(config::kMainWindow.width, dpi, 96));
  EXPECT_LE(height, MulDiv(config::kMainWindow.height, dpi, 96));
  EXPECT_GE(width, MulDiv(config::kMainWindow.min_width, dpi, 96));
  EXPECT_GE(height, MulDiv(config::kMainWindow.min_height, dpi, 96));
  if (MulDiv(config::kMainWindow.width + 40, dpi, 96) <= work_width &&
      MulDiv(config::kMainWindow.height + 80, dpi, 96) <= work_height) {
    EXPECT_EQ(width, MulDiv(config::kMainWindow.width, dpi, 96));
    EXPECT_EQ(height, MulDiv(config::kMainWindow.height, dpi, 96));
  }
}

TEST(WindowsShell, MissingRuntimeTextNamesTheRuntime) {
  const std::string text = windows::missing_runtime_text("Mervo Studio", "detail (os error 2)");
  EXPECT_NE(text.find("Microsoft Edge WebView2 Runtime is not installed"), std::string::npos);
  EXPECT_NE(text.find("(detail (os error 2))"), std::string::npos);
  EXPECT_EQ(text.rfind("Mervo Studio cannot start", 0), 0u);
}

}  // namespace
}  // namespace mervo::platform
