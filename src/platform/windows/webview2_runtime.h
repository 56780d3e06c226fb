// Whether the WebView2 Runtime can be used, and what the user is told when it cannot.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace mervo::platform::windows {

// The version of the installed WebView2 Runtime; empty when none is installed (or the loader
// cannot find one), with the loader's HRESULT in `failure`.
std::wstring installed_webview2_runtime(HRESULT& failure);

// The message box text when the runtime is missing or its environment could not be created:
// names the Microsoft Edge WebView2 Runtime and where it comes from; `detail` is the system's
// description of the failure.
std::string missing_runtime_text(std::string_view product_name, std::string_view detail);

// Shows that text in an error message box (no owner window) and writes it to standard error.
void report_missing_runtime(std::string_view product_name, std::string_view detail);

}  // namespace mervo::platform::windows
