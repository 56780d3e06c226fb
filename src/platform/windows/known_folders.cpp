/*
 * Asks the shell for one of the user's folders by id and returns its path or a Win32 error, all
 * through one shared helper.
 */
#include "platform/windows/known_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  // KF_FLAG_DONT_VERIFY is not given: the folder is created when it is missing.
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
  if (FAILED(hr)) {
    // The shell's buffer is the caller's to free even after a failure; freeing null does nothing.
    CoTaskMemFree(path);
    // A wrapped Win32 error is unwrapped: 0x80070005 becomes 5, access denied. Other HRESULTs pass
    // whole.
    const DWORD code =
        HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
    return std::unexpected(win32_error(code));
  }
  std::filesystem::path folder(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data_folder() {
  return known_folder(FOLDERID_RoamingAppData);
}

Result<std::filesystem::path> local_app_data_folder() {
  return known_folder(FOLDERID_LocalAppData);
}

Result<std::filesystem::path> known_downloads_folder() {
  return known_folder(FOLDERID_Downloads);
}

}  // namespace mervo::platform::windows
