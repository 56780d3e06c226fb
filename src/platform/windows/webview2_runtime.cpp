/*
 * Finds the installed WebView2 Runtime, compares its version with a needed one, and turns start-up
 * errors into text for the user. A failing HRESULT goes through classify_startup_failure to a
 * kind, and startup_failure_text picks the message for that kind. A runtime that is present but
 * too old has a separate text, since no HRESULT is involved there. report_startup_failure then
 * logs and shows whichever text was built.
 */
#include "platform/windows/webview2_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "WebView2.h"
#include "platform/log.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {

std::wstring installed_webview2_runtime(HRESULT& failure) {
  LPWSTR version = nullptr;
  failure = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  // The text is copied into a wstring first, because the loader's buffer is freed on the next
  // line.
  std::wstring text = SUCCEEDED(failure) && version != nullptr ? version : L"";
  if (version != nullptr) CoTaskMemFree(version);
  // Success without a version counts as a missing runtime, so an empty result always comes with a
  // failing HRESULT, one that classify_startup_failure maps to no_runtime.
  if (SUCCEEDED(failure) && text.empty()) failure = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return text;
}

namespace {

// The dotted numbers at the start of a version text; empty when it does not start with one.
std::vector<unsigned long> version_numbers(std::wstring_view text) {
  std::vector<unsigned long> numbers;
  size_t at = 0;
  while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
    unsigned long n = 0;
    while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
      n = std::min<unsigned long>(n * 10 + (text[at] - L'0'), 1000000000ul);
      ++at;
    }
    numbers.push_back(n);
    // A dot is stepped over only when a digit follows, so "110.0.1587.40 beta" gives 110, 0, 1587,
    // 40 and stops at the space, and "110." gives just 110.
    if (at + 1 < text.size() && text[at] == L'.' && text[at + 1] >= L'0' && text[at + 1] <= L'9')
      ++at;
    else
      break;
  }
  return numbers;
}

}  // namespace

bool runtime_older_than(std::wstring_view found, std::wstring_view needed) {
  const auto have = version_numbers(found);
  const auto want = version_numbers(needed);
  if (have.empty()) return false;
  // The first differing number decides. As numbers 99 is below 110, though as text "99" would sort
  // after it. "110.0.1587" against "110.0.1587.40" compares 0 with 40 at the end and is older;
  // equal versions are not.
  for (size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
    const unsigned long a = i < have.size() ? have[i] : 0;
    const unsigned long b = i < want.size() ? want[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

std::string old_runtime_text(std::string_view product_name, std::string_view found,
                             std::string_view needed) {
  // Positional arguments let the product name appear twice while being passed once.
  return fmt::format(
      "{0} cannot start: the Microsoft Edge WebView2 Runtime on this computer is too old: "
      "found {1}, need {2}.\n\n"
      "Update the WebView2 Runtime (the \"Evergreen\" runtime from Microsoft's WebView2 page, or "
      "ask whoever manages this computer), then start {0} again.",
      product_name, found, needed);
}

StartupFailure classify_startup_failure(HRESULT failure) {
  // Tested before the facility check, because this code belongs to FACILITY_ITF and would
  // otherwise end as `other`.
  if (failure == REGDB_E_CLASSNOTREG) return StartupFailure::no_runtime;
  // E_ACCESSDENIED does carry the Win32 facility, but the switch below has no case for its code.
  if (failure == E_ACCESSDENIED) return StartupFailure::access_denied;
  // HRESULT_CODE keeps only the low 16 bits, so without this check an error of another facility
  // could match a Win32 number by chance.
  if (HRESULT_FACILITY(failure) != FACILITY_WIN32) return StartupFailure::other;
  switch (HRESULT_CODE(failure)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_PRODUCT_UNINSTALLED:
      return StartupFailure::no_runtime;
    case ERROR_INVALID_STATE:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return StartupFailure::data_folder_in_use;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return StartupFailure::disk_full;
    default:
      return StartupFailure::other;
  }
}

std::string missing_runtime_text(std::string_view product_name, std::string_view detail) {
  // The no_runtime message names no folder, so the last argument goes unused.
  return startup_failure_text(StartupFailure::no_runtime, product_name, detail, "");
}

std::string startup_failure_text(StartupFailure kind, std::string_view product_name,
                                 std::string_view detail, std::string_view data_folder) {
  switch (kind) {
    case StartupFailure::no_runtime:
      return fmt::format(
          "{0} cannot start: the Microsoft Edge WebView2 Runtime is not installed on this "
          "computer, or it could not be started ({1}).\n\n"
          "Install the WebView2 Runtime (the \"Evergreen\" runtime from Microsoft's WebView2 "
          "page), then start {0} again.",
          product_name, detail);
    case StartupFailure::data_folder_in_use:
      return fmt::format(
          "{0} cannot start: its web view data folder is in use by another program ({1}).\n\n"
          "Folder: {2}\n\nClose the other program (or wait until an earlier {0} has ended), "
          "then start {0} again.",
          product_name, detail, data_folder);
    case StartupFailure::access_denied:
      return fmt::format(
          "{0} cannot start: access to its web view data folder was denied ({1}).\n\n"
          "Folder: {2}\n\nMake sure your account may create and change files in this folder, "
          "then start {0} again.",
          product_name, detail, data_folder);
    case StartupFailure::disk_full:
      return fmt::format(
          "{0} cannot start: the disk that holds its web view data folder is full ({1}).\n\n"
          "Folder: {2}\n\nFree some space on it, then start {0} again.",
          product_name, detail, data_folder);
    case StartupFailure::other:
      // Leaves the switch for the general text below, which also serves any value outside the
      // enumerators.
      break;
  }
  return fmt::format(
      "{0} cannot start: its web view (Microsoft Edge WebView2) could not be started ({1}).\n\n"
      "Start {0} again; if this happens again, restarting the computer or repairing the "
      "WebView2 Runtime may help.",
      product_name, detail);
}

void report_startup_failure(std::string_view product_name, const std::string& text) {
  // Logged first, because MessageBoxW does not return until the user closes the box.
  log_line(text);
  MessageBoxW(nullptr, wide(text).c_str(), wide(product_name).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace mervo::platform::windows
