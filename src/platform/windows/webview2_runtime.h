// Whether the WebView2 Runtime can be used, and what the user is told when the web view cannot
// start: the runtime is missing, its user data folder is held by another program (or another
// run with other options), access to that folder is denied, or something else failed. Each has
// its own text; the message box is shown by the caller once the engine's callbacks are over.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace mervo::platform::windows {

// The oldest WebView2 Runtime that has every interface the shell cannot do without: the
// registration of the bridge's own URI scheme (ICoreWebView2EnvironmentOptions4) came with
// 110.0.1587.40. Every newer interface the shell uses is queried and optional. The environment
// asks for this version or a newer one, and a runtime older than it is told as such.
inline constexpr wchar_t kOldestUsableRuntime[] = L"110.0.1587.40";

// The version of the installed WebView2 Runtime; empty when none is installed (or the loader
// cannot find one), with the loader's HRESULT in `failure`.
std::wstring installed_webview2_runtime(HRESULT& failure);

// Whether runtime version `found` ("110.0.1587.40", perhaps followed by a channel name such as
// " beta") is older than `needed`: the dotted numbers compared in order, a missing one taken as
// 0. A version that does not start with a number is not older (the environment's creation then
// says whether it can be used).
bool runtime_older_than(std::wstring_view found, std::wstring_view needed);

// The message box text for a runtime older than the shell needs: opens with "{product} cannot
// start: ", and says "too old: found {found}, need {needed}" and how to update it.
std::string old_runtime_text(std::string_view product_name, std::string_view found,
                             std::string_view needed);

enum class StartupFailure {
  // No usable runtime: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ERROR_PATH_NOT_FOUND,
  // ERROR_PRODUCT_UNINSTALLED, REGDB_E_CLASSNOTREG.
  no_runtime,
  // The user data folder is in use: ERROR_INVALID_STATE (a browser process with other options
  // holds it), ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_BUSY.
  data_folder_in_use,
  // E_ACCESSDENIED (ERROR_ACCESS_DENIED): the folder cannot be created or written.
  access_denied,
  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL.
  disk_full,
  other,
};

// The kind of start-up failure an HRESULT of the loader or the environment's creation means.
StartupFailure classify_startup_failure(HRESULT failure);

// The message box text for a start-up failure of `kind`: opens with "{product} cannot start: ",
// says what happened and what the user can do; `detail` is the system's description of the
// failure and `data_folder` the web view's data folder (named for the folder kinds).
std::string startup_failure_text(StartupFailure kind, std::string_view product_name,
                                 std::string_view detail, std::string_view data_folder);

// The text when the runtime is missing or could not be started (kind no_runtime).
std::string missing_runtime_text(std::string_view product_name, std::string_view detail);

// Shows `text` in an error message box (no owner window) and writes it to the shell's log.
// Never call it from inside an engine callback: the box's message loop would run there.
void report_startup_failure(std::string_view product_name, const std::string& text);

}  // namespace mervo::platform::windows
