// Listeners on a loopback port, from the system's TCP tables with their owning processes; the
// release ends only those that run this installation's bundled node.exe (an app server an
// earlier run left behind), waiting a short while for each to end, and logs what it found and
// what it did.
// winsock2.h before windows.h; the IP helper headers after both.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/log.h"
#include "platform/port_listeners.h"
#include "platform/windows/port_release_windows.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

// How long the release waits for an ended process to be gone (its sockets with it).
constexpr DWORD kEndWaitMs = 2000;

// The user (SID) a process runs as; empty when it cannot be read.
std::vector<uint8_t> process_user(DWORD pid) {
  windows::OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return {};
  windows::OwnedHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  const DWORD length = GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const uint8_t*>(user->User.Sid);
  return std::vector<uint8_t>(sid, sid + length);
}

template <class Table>
std::unique_ptr<uint8_t[]> tcp_table(ULONG family, ULONG& size) {
  std::unique_ptr<uint8_t[]> buffer;
  size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD rc =
        GetExtendedTcpTable(buffer.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    buffer = std::make_unique<uint8_t[]>(size);
  }
  return nullptr;
}

}  // namespace

namespace windows {

std::filesystem::path process_program(int64_t pid) {
  OwnedHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return {};
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) {
      buffer.resize(length);
      return buffer;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool runs_server_runtime(int64_t pid, const std::filesystem::path& server_runtime) {
  const std::filesystem::path program = process_program(pid);
  if (program.empty() || server_runtime.empty()) return false;
  // The same file: whatever the letter case, short names or links of either path.
  std::error_code ec;
  return std::filesystem::equivalent(program, server_runtime, ec) && !ec;
}

}  // namespace windows

std::vector<int64_t> loopback_port_listeners(uint16_t port) {
  std::vector<DWORD> pids;
  const u_short wanted = htons(port);
  ULONG size = 0;
  if (auto buffer = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, size)) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.get());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      const bool address = row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == 0;
      if (row.dwState == MIB_TCP_STATE_LISTEN && address &&
          static_cast<u_short>(row.dwLocalPort) == wanted)
        pids.push_back(row.dwOwningPid);
    }
  }
  if (auto buffer = tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, size)) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.get());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      in6_addr local;
      std::memcpy(&local, row.ucLocalAddr, sizeof local);
      const bool address =
          IN6_IS_ADDR_UNSPECIFIED(&local) ||
          (IN6_IS_ADDR_V4MAPPED(&local) && local.s6_addr[12] == 127 && local.s6_addr[13] == 0 &&
           local.s6_addr[14] == 0 && local.s6_addr[15] == 1);
      if (row.dwState == MIB_TCP_STATE_LISTEN && address &&
          static_cast<u_short>(row.dwLocalPort) == wanted)
        pids.push_back(row.dwOwningPid);
    }
  }
  const DWORD self = GetCurrentProcessId();
  const auto own_user = process_user(self);
  std::vector<int64_t> found;
  for (DWORD pid : pids) {
    if (pid == self || pid == 0) continue;
    if (own_user.empty() || process_user(pid) != own_user) continue;
    if (std::find(found.begin(), found.end(), pid) == found.end()) found.push_back(pid);
  }
  return found;
}

void end_loopback_port_listeners(uint16_t port, const std::filesystem::path& server_runtime) {
  const auto listeners = loopback_port_listeners(port);
  if (listeners.empty()) {
    log_format("Port release: no process of this user listens on 127.0.0.1:{}", port);
    return;
  }
  for (int64_t pid : listeners) {
    const std::string program = windows::narrow(windows::process_program(pid).wstring());
    const std::string named = program.empty() ? "program unknown" : program;
    if (!windows::runs_server_runtime(pid, server_runtime)) {
      log_format(
          "Port release: left process {} ({}) listening on 127.0.0.1:{}: it is not this "
          "installation's app server",
          pid, named, port);
      continue;
    }
    windows::OwnedHandle process(
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid() || !TerminateProcess(process.get(), 1)) {
      log_format("Port release: could not end process {} ({}): {}", pid, named,
                 windows::last_win32_error().message);
      continue;
    }
    // Its sockets close once it has ended; wait for that, but not for long.
    const bool gone = WaitForSingleObject(process.get(), kEndWaitMs) == WAIT_OBJECT_0;
    log_format("Port release: ended process {} ({}), an earlier app server on 127.0.0.1:{}{}", pid,
               named, port, gone ? "" : " (not gone yet)");
  }
}

}  // namespace mervo::platform
