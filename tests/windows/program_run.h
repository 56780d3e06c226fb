// What the Windows tests that run the program watch it by, from outside its process: the
// prefix's known folders, files it wrote, the app server's port, its exit, whether a process
// still runs, and its main window. Header-only; used by the end-to-end tests and by
// helpers/installed_start_probe.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace mervo::testing {

// A known folder of the current user, made when missing ("" when the system gives none).
inline std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path))) return {};
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

// The whole file ("" when it cannot be read).
inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether something accepts connections on 127.0.0.1:`port`.
inline bool port_answers(uint16_t port) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool answers = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return answers;
}

// The exit code of `process` once it ended within `timeout_ms`, STILL_ACTIVE otherwise.
inline DWORD wait_exit(HANDLE process, DWORD timeout_ms) {
  if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process, &code);
  return code;
}

inline bool process_runs(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

// A top-level window of process `pid` with this window class (only a visible one when
// `visible_only`); nullptr when there is none.
inline HWND window_of(DWORD pid, std::wstring_view window_class, bool visible_only = false) {
  struct Search {
    DWORD pid;
    std::wstring_view window_class;
    bool visible_only;
    HWND found;
  } search{pid, window_class, visible_only, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(window, cls, 64);
        if (owner != s->pid || std::wstring_view(cls) != s->window_class) return TRUE;
        if (s->visible_only && !IsWindowVisible(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The program's main window, of process `pid`.
inline HWND main_window_of(DWORD pid) {
  return window_of(pid, L"MervoStudioWindow");
}

}  // namespace mervo::testing
