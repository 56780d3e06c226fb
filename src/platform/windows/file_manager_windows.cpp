// The file manager on Windows: Explorer, started with one argument quoted by the Windows rule,
// "/select,<path>" to show an item selected in its folder, or the folder itself. Explorer is
// started from the Windows folder by its full path, never looked up elsewhere. `done` runs from
// the window thread's queue once Explorer has been started (or could not be).
#include <windows.h>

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

Result<void> start_explorer(const fs::path& item, bool select) {
  std::error_code ec;
  if (!item.is_absolute()) return std::unexpected(os_error(std::errc::invalid_argument));
  if (!fs::exists(item, ec)) return std::unexpected(windows::win32_error(ERROR_FILE_NOT_FOUND));
  auto explorer = explorer_path();
  if (!explorer) return std::unexpected(explorer.error());
  const std::string path = windows::narrow(item.wstring());
  return launch_detached(*explorer, {select ? "/select," + path : path});
}

void ask_explorer(const fs::path& item, bool select, FileManagerDone done) {
  auto result = start_explorer(item, select);
  auto posted =
      windows::post_to_window_thread([done, result]() mutable { done(std::move(result)); });
  // No window thread (the event loop has ended): nobody waits for the answer any more.
  (void)posted;
}

}  // namespace

void show_item_in_file_manager(const fs::path& item, FileManagerDone done) {
  ask_explorer(item, true, std::move(done));
}

void open_folder_in_file_manager(const fs::path& folder, FileManagerDone done) {
  ask_explorer(folder, false, std::move(done));
}

}  // namespace mervo::platform
