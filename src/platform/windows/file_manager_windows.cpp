// The file manager on Windows: Explorer, started from the Windows folder by its full path (never
// looked up elsewhere), with the folder as its one argument, or with the switch
// /select,"<path>" to show an item selected in its folder (the path quoted inside the switch:
// Explorer reads a whole quoted "/select,<path>" as one unknown switch, and splits an unquoted
// path at spaces and commas). `done` runs from the window thread's queue once Explorer has been
// started (or could not be).
#include <windows.h>

#include "platform/windows/file_manager_windows.h"

#include "platform/file_manager.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

namespace fs = std::filesystem;

Result<fs::path> explorer_path() {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = GetWindowsDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return std::unexpected(windows::last_win32_error());
  return fs::path(std::wstring(folder, length)) / L"explorer.exe";
}

// Explorer with a command line of its own, handing it no handle of this process.
Result<void> start_with_command_line(const fs::path& program, std::wstring line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &started))
    return std::unexpected(windows::last_win32_error());
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return {};
}

Result<void> start_explorer(const fs::path& item, bool select) {
  std::error_code ec;
  if (!item.is_absolute()) return std::unexpected(os_error(std::errc::invalid_argument));
  if (!fs::exists(item, ec)) return std::unexpected(windows::win32_error(ERROR_FILE_NOT_FOUND));
  auto explorer = explorer_path();
  if (!explorer) return std::unexpected(explorer.error());
  if (select)
    return start_with_command_line(*explorer,
                                   windows::explorer_select_command_line(*explorer, item));
  return launch_detached(*explorer, {windows::narrow(item.wstring())});
}

void ask_explorer(const fs::path& item, bool select, FileManagerDone done) {
  auto result = start_explorer(item, select);
  auto posted =
      windows::post_to_window_thread([done, result]() mutable { done(std::move(result)); });
  // No window thread (the event loop has ended): nobody waits for the answer any more.
  (void)posted;
}

}  // namespace

namespace windows {

std::wstring explorer_select_command_line(const fs::path& explorer, const fs::path& item) {
  return L"\"" + explorer.wstring() + L"\" /select,\"" + item.wstring() + L"\"";
}

}  // namespace windows

void show_item_in_file_manager(const fs::path& item, FileManagerDone done) {
  ask_explorer(item, true, std::move(done));
}

void open_folder_in_file_manager(const fs::path& folder, FileManagerDone done) {
  ask_explorer(folder, false, std::move(done));
}

}  // namespace mervo::platform
