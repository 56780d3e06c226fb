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
  const UINT dpi = GetDpiForSystem();
  EXPECT_EQ(client.right - client.left, MulDiv(config::kMainWindow.width, dpi, 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(config::kMainWindow.height, dpi, 96));
}

TEST(WindowsShell, MissingRuntimeTextNamesTheRuntime) {
  const std::string text = windows::missing_runtime_text("Mervo Studio", "detail (os error 2)");
  EXPECT_NE(text.find("Microsoft Edge WebView2 Runtime is not installed"), std::string::npos);
  EXPECT_NE(text.find("(detail (os error 2))"), std::string::npos);
  EXPECT_EQ(text.rfind("Mervo Studio cannot start", 0), 0u);
}

}  // namespace
}  // namespace mervo::platform
