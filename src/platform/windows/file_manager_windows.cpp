// The file manager on Windows: an item is shown selected in its folder by the shell itself
// (SHOpenFolderAndSelectItems, given the item's ID list, so no path text is ever parsed as
// Explorer switches: spaces, commas and "=" in names are only names); a folder is opened by
// Explorer, started from the Windows folder by its full path with the folder as its one
// argument. `done` runs from the window thread's queue once the shell was asked (or could not
// be).
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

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

Error hresult_error(HRESULT hr) {
  return windows::win32_error(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr)
                                                                     : static_cast<DWORD>(hr));
}

Result<void> select_in_folder(const fs::path& item) {
  // The shell's calls want COM on the calling thread; a thread that has it already keeps it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  PIDLIST_ABSOLUTE list = nullptr;
  HRESULT hr = SHParseDisplayName(item.c_str(), nullptr, &list, 0, nullptr);
  if (SUCCEEDED(hr)) {
    hr = SHOpenFolderAndSelectItems(list, 0, nullptr, 0);
    CoTaskMemFree(list);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  if (FAILED(hr)) return std::unexpected(hresult_error(hr));
  return {};
}

Result<void> start_explorer(const fs::path& item, bool select) {
  std::error_code ec;
  if (!item.is_absolute()) return std::unexpected(os_error(std::errc::invalid_argument));
  if (!fs::exists(item, ec)) return std::unexpected(windows::win32_error(ERROR_FILE_NOT_FOUND));
  if (select) return select_in_folder(item);
  auto explorer = explorer_path();
  if (!explorer) return std::unexpected(explorer.error());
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

void show_item_in_file_manager(const fs::path& item, FileManagerDone done) {
  ask_explorer(item, true, std::move(done));
}

void open_folder_in_file_manager(const fs::path& folder, FileManagerDone done) {
  ask_explorer(folder, false, std::move(done));
}

}  // namespace mervo::platform
