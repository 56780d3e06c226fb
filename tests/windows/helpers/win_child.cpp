// The Windows suite's child process: does one thing named by its first argument, so that the
// tests can check what a child receives and how it ends.
//   args            prints its arguments (after the mode) as a JSON array of UTF-8 strings
//   exit N          ends with exit code N (an unsigned 32-bit number)
//   spew N          writes N bytes to standard output and N to standard error, interleaved
//   stdin           reads standard input to its end and prints how many bytes came
//   env NAME        prints the variable's value (or "<unset>")
//   cwd             prints the current folder
//   sleep           waits forever
//   parent with|without
//                   starts "sleep" as a child of its own, ending with it or not, prints that
//                   child's process id and waits forever
//   listen          listens on 127.0.0.1 (a port the system picks), prints the port, waits
//   http LINE       the same, and answers each connection with LINE and an empty line
// winsock2.h before windows.h; shellapi.h after it.
#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/windows/windows_text.h"

namespace {

void put(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(mervo::platform::windows::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace

int main() {
  const auto args = arguments();
  if (args.empty()) return 100;
  const std::string& mode = args[0];
  if (mode == "args") {
    put(nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())).dump());
    return 0;
  }
  if (mode == "exit" && args.size() == 2) ExitProcess(std::stoul(args[1]));
  if (mode == "spew" && args.size() == 2) {
    const size_t total = std::stoul(args[1]);
    const std::string out(4096, 'o');
    const std::string err(4096, 'e');
    for (size_t done = 0; done < total; done += out.size()) {
      const DWORD n = static_cast<DWORD>(std::min(out.size(), total - done));
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), n, &written, nullptr);
      WriteFile(GetStdHandle(STD_ERROR_HANDLE), err.data(), n, &written, nullptr);
    }
    return 0;
  }
  if (mode == "stdin") {
    char buffer[4096];
    size_t total = 0;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
      total += got;
    put(std::to_string(total));
    return 0;
  }
  if (mode == "env" && args.size() == 2) {
    const auto value = _wgetenv(mervo::platform::windows::wide(args[1]).c_str());
    put(value ? mervo::platform::windows::narrow(value) : "<unset>");
    return 0;
  }
  if (mode == "cwd") {
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, folder);
    put(mervo::platform::windows::narrow(std::wstring_view(folder, n)));
    return 0;
  }
  if (mode == "sleep") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "parent" && args.size() == 2) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    mervo::platform::ProcessSpec spec;
    spec.program = std::wstring(self, n);
    spec.args = {"sleep"};
    spec.stdout_spec = mervo::platform::StdioSpec::null();
    spec.stderr_spec = mervo::platform::StdioSpec::null();
    spec.end_with_parent = args[1] == "with";
    auto child = mervo::platform::spawn(spec);
    if (!child) {
      put("error: " + child.error().message);
      return 101;
    }
    put(std::to_string((*child)->id()) + "\n");
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "listen" || (mode == "http" && args.size() == 2)) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 102;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 103;
    if (listen(s, 4) != 0) return 104;
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    put(std::to_string(ntohs(address.sin_port)) + "\n");
    if (mode == "listen") Sleep(INFINITE);
    const std::string answer = args[1] + "\r\n\r\n";
    for (;;) {
      SOCKET client = accept(s, nullptr, nullptr);
      if (client == INVALID_SOCKET) return 105;
      char request[4096];
      recv(client, request, sizeof request, 0);
      send(client, answer.data(), static_cast<int>(answer.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }
  return 100;
}
