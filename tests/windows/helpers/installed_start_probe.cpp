// The installed Mervo Studio started as a user starts it, up to the Studio page, from inside the
// Wine prefix the setup program installed it into (tests/packaging/test-windows-setup.sh lays the
// engine double in the installed folder first, as its WebView2Loader.dll):
//
//   installed_start_probe <installed folder> <scratch folder>
//
// Starts <installed folder>\mervo-studio.exe (in <scratch folder>, so that only the program's own
// folder can lead it to its resources), waits for the Studio page to arrive in the double (the
// app server's /studio/... URL answered 200 with the Studio page's title), checks that the page
// and the app server came from the installed folder, then closes the main window (WM_CLOSE) and
// checks that the program ends with 0 and leaves no node.exe behind. Prints one "ok"/"FAIL" line
// per check and ends with 0 when every check passed. A program or server still running at the
// end (a failed check) is ended here.
#include <winsock2.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/paths.h"
#include "config/app_config.h"
#include "double_client.h"
#include "message_box.h"
#include "program_run.h"
#include "server/port_choice.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mervo::path_to_text;
using namespace mervo::testing;
using nlohmann::json;

constexpr char kStudioTitle[] = "<title>Mervo Studio</title>";
constexpr auto kStartTimeout = 240s;

int failures = 0;

// Prints the outcome of one check, and `detail` when it failed.
void check(bool passed, const std::string& what, const std::string& detail = "") {
  std::printf("%s %s\n", passed ? "ok  " : "FAIL", what.c_str());
  if (!passed && !detail.empty()) std::printf("       %s\n", detail.c_str());
  std::fflush(stdout);
  if (!passed) ++failures;
}

void note(const std::string& fact) {
  std::printf("       %s\n", fact.c_str());
  std::fflush(stdout);
}

void end_process(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

// The program file of process `pid` ("" when it cannot be read).
fs::path image_of(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t path[MAX_PATH * 4];
  DWORD size = MAX_PATH * 4;
  const bool read = QueryFullProcessImageNameW(process, 0, path, &size) != FALSE;
  CloseHandle(process);
  return read ? fs::path(std::wstring(path, size)) : fs::path();
}

// The children of `parent` whose program is named `name` (any case).
std::vector<DWORD> children_named(DWORD parent, std::wstring_view name) {
  std::vector<DWORD> out;
  for (DWORD child : mervo::testing::children_of(parent))
    if (_wcsicmp(image_of(child).filename().c_str(), std::wstring(name).c_str()) == 0)
      out.push_back(child);
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return _wcsicmp(a.lexically_normal().c_str(), b.lexically_normal().c_str()) == 0;
}

struct Studio {
  std::string url;
  std::string page;
  std::string failure;  // "" when the page arrived
};

Studio arrived(std::string url, std::string page) {
  Studio studio;
  studio.url = std::move(url);
  studio.page = std::move(page);
  return studio;
}

Studio not_arrived(std::string why) {
  Studio studio;
  studio.failure = std::move(why);
  return studio;
}

// Waits for the double's control port, then for the Studio page among its navigations.
Studio wait_for_studio(HANDLE program, const fs::path& record_file,
                       mervo::testing::DoubleControl& control, const fs::path& server_log) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool connected = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const DWORD status = wait_exit(program, 0); status != STILL_ACTIVE)
      return not_arrived("the program ended during start-up with status " + std::to_string(status) +
                         "; server.log:\n" + read_all(server_log));
    if (!connected) {
      const int port = mervo::testing::read_double_record(record_file).control_port;
      if (port != 0) connected = control.connect_to(port);
    } else {
      const json state = control.ask({{"op", "state"}});
      for (const auto& n : state.value("navigations", json::array())) {
        const std::string url = n.value("url", "");
        if (url.starts_with("http://127.0.0.1:") && url.find("/studio/") != std::string::npos &&
            n.value("status", 0) == 200)
          return arrived(url, mervo::testing::base64_decode(n.value("body", "")));
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  return not_arrived("the Studio page did not arrive within " +
                     std::to_string(kStartTimeout.count()) + " s; server.log:\n" +
                     read_all(server_log));
}

int probe(const fs::path& folder, const fs::path& scratch) {
  const fs::path exe = folder / "mervo-studio.exe";
  const fs::path resources = folder / "desktop-resources";
  const fs::path record_file = scratch / "engine-double.log";
  const fs::path server_log = known_folder(FOLDERID_RoamingAppData) /
                              std::string(mervo::config::kIdentity.identifier) / "server.log";
  fs::create_directories(scratch);

  // Inherited by the program, and through it by the app server: where the double records, and
  // node 22's consent to run on what it takes for an unsupported Windows.
  SetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_LOG", record_file.c_str());
  SetEnvironmentVariableW(L"NODE_SKIP_PLATFORM_CHECK", L"1");
  // Under Wine a second listener on the app server's preferred port is not refused: another
  // program's server there would answer in this one's place. Other runs of the product on this
  // machine hold it for a while; the probe waits up to three minutes for it.
  const auto port_deadline = std::chrono::steady_clock::now() + 180s;
  while (port_answers(mervo::kPreferredPort) && std::chrono::steady_clock::now() < port_deadline)
    std::this_thread::sleep_for(1s);
  if (port_answers(mervo::kPreferredPort)) {
    check(false, "the app server's port is free",
          "another program listens on 127.0.0.1:" + std::to_string(mervo::kPreferredPort));
    return 1;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION program{};
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      scratch.c_str(), &startup, &program)) {
    check(false, "the installed program starts",
          "CreateProcess: " + std::to_string(GetLastError()));
    return 1;
  }
  mervo::testing::DoubleControl control;
  const Studio studio = wait_for_studio(program.hProcess, record_file, control, server_log);
  check(studio.failure.empty(), "the Studio page arrives", studio.failure);
  DWORD node_pid = 0;
  if (studio.failure.empty()) {
    note(studio.url);
    check(studio.page.find(kStudioTitle) != std::string::npos, "it is the Studio page (its title)",
          studio.page.substr(0, 200));
    // What the app server served is the installed page, and the server is the installed node.
    check(studio.page == read_all(resources / "standalone" / "studio" / "index.html"),
          "the page is the installed folder's desktop-resources\\standalone\\studio\\index.html");
    const auto nodes = children_named(program.dwProcessId, L"node.exe");
    if (nodes.size() == 1) node_pid = nodes[0];
    const fs::path node_image = node_pid != 0 ? image_of(node_pid) : fs::path();
    const std::string node_seen =
        "node.exe children: " + std::to_string(nodes.size()) + ", " + path_to_text(node_image);
    check(same_path(node_image, resources / "node.exe"),
          "the app server runs the installed desktop-resources\\node.exe", node_seen);
    note(node_seen);
  }

  HWND window = main_window_of(program.dwProcessId);
  check(window != nullptr, "the main window is there");
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  note("WM_CLOSE sent");
  const DWORD status = wait_exit(program.hProcess, 60000);
  check(status == 0, "closed (WM_CLOSE), the program ends with 0",
        status == STILL_ACTIVE ? "still running a minute later" : "exit " + std::to_string(status));
  const auto node_deadline = std::chrono::steady_clock::now() + 10s;
  while (node_pid != 0 && process_runs(node_pid) &&
         std::chrono::steady_clock::now() < node_deadline)
    std::this_thread::sleep_for(100ms);
  const bool node_left = node_pid != 0 && process_runs(node_pid);
  check(!node_left, "no node.exe of it is left");

  // What a failed check left running is ended here.
  if (status == STILL_ACTIVE) TerminateProcess(program.hProcess, 1);
  if (node_left) end_process(node_pid);
  CloseHandle(program.hThread);
  CloseHandle(program.hProcess);
  for (const auto& line : mervo::testing::read_double_record(record_file).errors)
    std::printf("       engine double: %s\n", line.c_str());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: installed_start_probe <installed folder> <scratch folder>\n");
    return 2;
  }
  return probe(argv[1], argv[2]);
}
