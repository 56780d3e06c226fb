#include "platform/windows/webview2_runtime.h"

#include <fmt/format.h>

#include <cstdio>

#include "WebView2.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {

std::wstring installed_webview2_runtime(HRESULT& failure) {
  LPWSTR version = nullptr;
  failure = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  std::wstring text = SUCCEEDED(failure) && version != nullptr ? version : L"";
  if (version != nullptr) CoTaskMemFree(version);
  if (SUCCEEDED(failure) && text.empty()) failure = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return text;
}

std::string missing_runtime_text(std::string_view product_name, std::string_view detail) {
  return fmt::format(
      "{0} cannot start: the Microsoft Edge WebView2 Runtime is not installed on this computer, "
      "or it could not be started ({1}).\n\n"
      "Install the WebView2 Runtime (the \"Evergreen\" runtime from Microsoft's WebView2 "
      "page), then start {0} again.",
      product_name, detail);
}

void report_missing_runtime(std::string_view product_name, std::string_view detail) {
  const std::string text = missing_runtime_text(product_name, detail);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  MessageBoxW(nullptr, wide(text).c_str(), wide(product_name).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace mervo::platform::windows
