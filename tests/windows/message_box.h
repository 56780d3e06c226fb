// The message boxes of another process, as a user meets them: a box once it is shown, with the
// text of its visible controls, and the processes a process started. Used by the suite's tests
// and by helpers/setup_probe.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/windows/windows_text.h"

namespace mervo::testing {

// Ids of the processes whose parent is `parent`.
inline std::set<DWORD> children_of(DWORD parent) {
  std::set<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent) found.insert(entry.th32ProcessID);
  CloseHandle(snapshot);
  return found;
}

struct Dialog {
  HWND window = nullptr;
  std::string text;
};

// The message box of process `pid`, once it is shown, with the text of its visible controls.
inline std::optional<Dialog> message_box_of(DWORD pid) {
  struct Search {
    DWORD pid;
    std::optional<Dialog> found;
  } search{pid, std::nullopt};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t cls[64];
        // A message box is made hidden and shown once its controls are filled in; before that,
        // its text is not there yet.
        if (owner != s->pid || GetClassNameW(window, cls, 64) == 0 ||
            std::wstring_view(cls) != L"#32770" || !IsWindowVisible(window))
          return TRUE;
        Dialog dialog{window, {}};
        EnumChildWindows(
            window,
            [](HWND child, LPARAM d) -> BOOL {
              if (!IsWindowVisible(child)) return TRUE;  // the buttons this box does not use
              wchar_t text[2048];
              const int n = GetWindowTextW(child, text, 2048);
              reinterpret_cast<Dialog*>(d)->text +=
                  platform::windows::narrow(std::wstring_view(text, n)) + "\n";
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&dialog));
        s->found = dialog;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace mervo::testing
