// The development build under Wine: an unchanged copy of mervo-studio-dev.exe with the engine
// double as its WebView2Loader.dll (tests/windows/engine_double), shown a page of a developer's
// server on 127.0.0.1 (--dev-server), which this test serves itself. It gives the page the
// engine's developer tools (the shipped program does not: test_windows_e2e.cpp) and says in the
// window's title that it is the development build. Runs alone (RUN_SERIAL): it uses the Wine
// prefix's app data folder of the development identity and removes it.
#include <winsock2.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/paths.h"
#include "config/app_config.h"
#include "double_client.h"
#include "program_run.h"

namespace mervo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An array rather than a pointer, so that sizeof gives the page's length including the terminating
// zero; the answer's Content-Length takes that one byte off again.
constexpr char kDevPage[] =
    "<!DOCTYPE html><html><head><title>Developer page</title></head><body>dev</body></html>";

// A developer's server on 127.0.0.1: every GET answers kDevPage.
class DevServer {
 public:
  DevServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname below reads
    // back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0)
      return;
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready. The thread uses this object's members, so the
    // destructor has to join it before they go.
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        std::string request;
        char buffer[4096];
        // Looks for the blank line that ends the headers before each recv, because another recv
        // after a complete GET would wait for bytes that do not come. A closed or failed
        // connection (0 or negative) ends the loop too.
        for (int got; request.find("\r\n\r\n") == std::string::npos &&
                      (got = recv(client, buffer, sizeof buffer, 0)) > 0;)
          request.append(buffer, got);
        // Atomic because the test thread reads the count while this thread raises it.
        ++requests_;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
            std::to_string(sizeof kDevPage - 1) + "\r\nConnection: close\r\n\r\n" + kDevPage;
        send(client, answer.data(), static_cast<int>(answer.size()), 0);
        closesocket(client);
      }
    });
  }
  ~DevServer() {
    // Closing the listener makes the waiting accept fail, which ends the thread's loop; joining
    // first would wait forever.
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(WindowsEndToEndDevelopment, DeveloperToolsAndTitleWithTheDevelopersServer) {
  const fs::path exe = fs::path(MERVO_E2E_DEV_FOLDER) / "mervo-studio-dev.exe";
  const fs::path app_data =
      known_folder(FOLDERID_RoamingAppData) / std::string(config::kDevIdentity.identifier);
  // Starts from an empty app data folder, so nothing left by an earlier run affects this one. With
  // the error code, a folder that does not exist is no failure.
  std::error_code ec;
  fs::remove_all(app_data, ec);
  wchar_t temp[MAX_PATH + 1];
  const fs::path scratch = fs::path(std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp))) /
                           (L"mervo-e2e-dev-" + std::to_wstring(GetCurrentProcessId()));
  fs::create_directories(scratch);
  const fs::path record_file = scratch / "engine-double.log";
  // Set before CreateProcessW, whose null environment argument gives the program a copy of this
  // process's variables.
  SetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_LOG", record_file.c_str());

  DevServer server;
  ASSERT_NE(server.port(), 0) << "the test's server could not listen";
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  // A writable string, since CreateProcessW may modify its command line buffer. The origin is
  // plain ASCII, so it can be widened character by character.
  std::wstring command =
      L"\"" + exe.wstring() + L"\" --dev-server " + std::wstring(origin.begin(), origin.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION program{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             exe.parent_path().c_str(), &startup, &program));

  // The developer's page, committed with the bridge script registered.
  DoubleControl control;
  json shown;
  json s;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool connected = false;
  // Polls every 250 ms in two stages: first until the record names a control port that accepts a
  // connection, then until the state lists the navigation sought. An early exit of the program
  // ends the wait at once instead of after 120 seconds.
  while (shown.is_null() && std::chrono::steady_clock::now() < deadline &&
         wait_exit(program.hProcess, 0) == STILL_ACTIVE) {
    if (!connected) {
      const DoubleRecord record = read_double_record(record_file);
      if (record.control_port != 0) connected = control.connect_to(record.control_port);
    } else {
      // Each reply replaces the last, so the settings checked below come from the same reply as
      // the navigation found.
      s = control.ask({{"op", "state"}});
      for (const auto& n : s.value("navigations", json::array()))
        if (n.value("url", "") == origin + "/studio/video") shown = n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_FALSE(shown.is_null()) << "the developer's page did not arrive; navigations: "
                                << s.value("navigations", json::array()).dump().substr(0, 400);
  if (!shown.is_null()) {
    EXPECT_EQ(shown.value("status", 0), 200);
    EXPECT_EQ(base64_decode(shown.value("body", "")), kDevPage);
    EXPECT_GE(shown.value("scripts_active", 0), 1);
    EXPECT_GE(server.requests(), 1);
    // The engine's developer tools are on (the shipped program turns them off).
    EXPECT_EQ(s["settings"].value("AreDevToolsEnabled", false), true) << s["settings"].dump();
  }
  HWND window = main_window_of(program.dwProcessId);
  EXPECT_NE(window, nullptr);
  if (window != nullptr) {
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    const std::wstring text = title;
    const std::wstring suffix = L" (development)";
    // The title must end in the suffix and have something before it: the suffix has 14 characters,
    // so a title of exactly those 14 fails.
    EXPECT_TRUE(text.size() > suffix.size() &&
                text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        << path_to_text(fs::path(text));
    // Asks the program to close by itself, so that its exit code can be checked; it is terminated
    // below only if it is still running after 60 seconds.
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
  EXPECT_EQ(wait_exit(program.hProcess, 60000), 0u);
  if (wait_exit(program.hProcess, 0) == STILL_ACTIVE) TerminateProcess(program.hProcess, 1);
  CloseHandle(program.hProcess);
  CloseHandle(program.hThread);
  // Read again after the program has ended, to take in what was recorded during shutdown as well.
  const DoubleRecord record = read_double_record(record_file);
  EXPECT_TRUE(record.errors.empty()) << record.errors.front();
  EXPECT_EQ(record.off_thread_count, 0u);
  fs::remove_all(scratch, ec);
  fs::remove_all(app_data, ec);
}

}  // namespace
}  // namespace mervo::testing
