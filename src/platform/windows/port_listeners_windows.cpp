// Listeners on a loopback port, from the system's TCP tables with their owning processes; the
// release runs `cmd /C` with the port release command text (netstat, taskkill), waiting a
// short while for it.
// winsock2.h before windows.h; the IP helper headers after both.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/port_listeners.h"
#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/port_release_windows.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

// How long the release command may take before it is ended.
constexpr DWORD kReleaseTimeoutMs = 10000;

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

ReleaseCommand port_release_command(const std::filesystem::path& system_folder, uint16_t port) {
  return {system_folder / L"cmd.exe", {"/C", port_release_command_text(port)}};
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

void end_loopback_port_listeners(uint16_t port) {
  wchar_t system[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return;
  auto command = windows::port_release_command(std::wstring(system, length), port);
  ProcessSpec spec;
  spec.program = std::move(command.program);
  spec.args = std::move(command.args);
  spec.stdout_spec = StdioSpec::null();
  spec.stderr_spec = StdioSpec::null();
  spec.end_with_parent = true;
  auto process = spawn(spec);
  if (!process) return;
  // Bounded: a release that hangs is ended, and the port stays taken.
  for (DWORD waited = 0; waited < kReleaseTimeoutMs; waited += 50) {
    auto ended = (*process)->try_wait();
    if (!ended || ended->has_value()) return;
    Sleep(50);
  }
  (void)(*process)->kill();
  (void)(*process)->wait();
}

}  // namespace mervo::platform
