// The whole program under Wine: an unchanged copy of the shipped mervo-studio.exe, with the
// engine double as its WebView2Loader.dll (tests/windows/engine_double), a real node.exe and the
// reference app server, and the FFmpeg tools of the distributable. The folder is laid out at
// build time (CMakeLists.txt: e2e/mervo-studio); its node.exe is the pinned 22.23.3, the newest
// node that runs under Wine 8 (the distributable's own node dies at start there).
//
// One run of the program serves every test of this file, in order: the start-up to the Studio
// page (with the bridge script's registration held by the double until the app server answers),
// the page's calls through the double, the import through Wine's own file dialog and its
// progress events, the page's navigations, the engine's processes dying, the window minimized
// and restored, a second launch, the end of the session (the close path), and last the thread
// rule over the whole run. The program uses the Wine prefix's own app
// data and Downloads folders; this test runs alone (RUN_SERIAL) and removes what it made.
#include <winsock2.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "base/paths.h"
#include "config/app_config.h"
#include "decoded_wav.h"
#include "double_client.h"
#include "media/media_tools.h"
#include "program_run.h"
#include "server/port_choice.h"
#include "server/startup_pages.h"

namespace mervo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kStartTimeout = std::chrono::seconds(240);

void write_all(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

std::string percent_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The processes whose parent is `pid`, by image name.
std::vector<std::pair<DWORD, std::wstring>> children_of(DWORD pid) {
  std::vector<std::pair<DWORD, std::wstring>> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == pid) out.emplace_back(entry.th32ProcessID, entry.szExeFile);
  CloseHandle(snapshot);
  return out;
}

constexpr char kStudioTitle[] = "<title>Mervo Studio</title>";

// The status of GET `path` on 127.0.0.1:`port` (0: no answer), and the answer's body.
int http_get_status(uint16_t port, const std::string& path, std::string* body = nullptr) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  DWORD timeout_ms = 5000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[16384];
    for (int got; (got = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  }
  closesocket(s);
  int status = 0;
  if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12) status = std::atoi(answer.c_str() + 9);
  if (body != nullptr) {
    const size_t end = answer.find("\r\n\r\n");
    *body = end == std::string::npos ? "" : answer.substr(end + 4);
  }
  return status;
}

// The bridge key in the page script the shell registered ("" when none).
std::string key_in(const std::string& script) {
  const std::string marker = "var bridgeKey = '";
  const size_t at = script.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return script.substr(from, script.find('\'', from) - from);
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(uint8_t(text[i + 1])) &&
        std::isxdigit(uint8_t(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether `url` is the shell's startup error page, however the engine escaped it.
bool is_startup_error_page(const std::string& url) {
  return percent_decoded(url) == percent_decoded(kStartupErrorPageUrl);
}

struct Launched {
  PROCESS_INFORMATION info{};
  bool ok = false;
};

Launched launch(const fs::path& exe) {
  Launched out;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  out.ok = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          exe.parent_path().c_str(), &startup, &out.info) != FALSE;
  return out;
}

struct Answer {
  int status = 0;
  std::string body;
  json headers;
  std::string error;
};

class WindowsEndToEnd : public ::testing::Test {
 protected:
  // ---- the one run ----
  static inline fs::path folder_ = fs::path(MERVO_E2E_FOLDER);
  static inline fs::path exe_;
  static inline fs::path record_file_;
  static inline fs::path scratch_;
  static inline fs::path app_data_;
  static inline Launched program_;
  static inline DoubleControl* control_ = nullptr;
  static inline std::string start_failure_;
  static inline std::string studio_url_;
  static inline std::string origin_;
  static inline std::string key_;
  static inline DWORD node_pid_ = 0;
  static inline std::vector<fs::path> made_;  // files to remove at the end

  static void SetUpTestSuite() {
    exe_ = folder_ / "mervo-studio.exe";
    wchar_t temp[MAX_PATH + 1];
    scratch_ = fs::path(std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp))) /
               (L"mervo-e2e-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(scratch_);
    record_file_ = scratch_ / "engine-double.log";
    app_data_ = known_folder(FOLDERID_RoamingAppData) / std::string(config::kIdentity.identifier);
    // A first run: no app data of an earlier one.
    std::error_code ec;
    fs::remove_all(app_data_, ec);

    // Inherited by the program, and through it by the app server: where the double records,
    // and node 22's consent to run on what it takes for an unsupported Windows.
    SetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_LOG", record_file_.c_str());
    SetEnvironmentVariableW(L"NODE_SKIP_PLATFORM_CHECK", L"1");
    // The app server's preferred port must be free: under Wine a second listener on it is not
    // refused, and another program's server would answer in its place.
    const auto port_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (port_answers(kPreferredPort) && std::chrono::steady_clock::now() < port_deadline)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    if (port_answers(kPreferredPort)) {
      start_failure_ = "another program listens on 127.0.0.1:" + std::to_string(kPreferredPort);
      return;
    }
    // The double holds the bridge script's registration until the test lets it go (this
    // launch only: the variable is gone before any other).
    SetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_HOLD_SCRIPTS", L"1");
    program_ = launch(exe_);
    SetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_HOLD_SCRIPTS", nullptr);
    if (!program_.ok) {
      start_failure_ = "the program could not be started";
      return;
    }
    control_ = new DoubleControl;
    start_failure_ = wait_for_studio();
  }

  // What the view was asked to show while the double held the bridge script's registration
  // and the app server already served the Studio page.
  struct HeldStart {
    std::string failure;  // why that moment did not come; "" when it did
    json requested;       // the URLs given to Navigate by then
    json committed;       // the documents committed by then
  };
  static inline HeldStart held_{"not reached", json::array(), json::array()};

  static std::string program_ended() {
    return "the program ended during start-up with status " +
           std::to_string(wait_exit(program_.info.hProcess, 0)) + "; server.log:\n" +
           read_all(app_data_ / "server.log");
  }

  // Waits for the double's control port, lets the held registration go once the app server
  // serves the Studio page (held_), then waits for the Studio page to arrive; "" when it did.
  static std::string wait_for_studio() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool connected = false;
    bool released = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wait_exit(program_.info.hProcess, 0) != STILL_ACTIVE) return program_ended();
      if (!connected) {
        const DoubleRecord record = read_double_record(record_file_);
        if (record.control_port != 0) connected = control_->connect_to(record.control_port);
      } else if (!released) {
        const json s = control_->ask({{"op", "state"}});
        std::string page;
        if (s.value("scripts_held", 0) >= 1 &&
            http_get_status(kPreferredPort, "/studio/video", &page) == 200) {
          if (page.find(kStudioTitle) == std::string::npos)
            return "a page other than the Studio page answered on 127.0.0.1:" +
                   std::to_string(kPreferredPort) + " (another program listens there)";
          // The shell's readiness probe asks every 250 ms: within this time it has seen the
          // page too, and the startup worker has asked the window for it.
          std::this_thread::sleep_for(std::chrono::seconds(4));
          control_->ask_and_wait({{"op", "settle"}}, 30000);
          const json held = control_->ask({{"op", "state"}});
          held_ = {"", held["requested"], held["navigations"]};
          control_->ask({{"op", "release_scripts"}});
          released = true;
        }
      } else {
        const json state = control_->ask({{"op", "state"}});
        for (const auto& n : state.value("navigations", json::array())) {
          const std::string url = n.value("url", "");
          if (url.rfind("http://127.0.0.1:", 0) == 0 && n.value("status", 0) == 200) {
            // This machine runs other programs' servers too: the page must be this run's.
            if (base64_decode(n.value("body", "")).find(kStudioTitle) == std::string::npos)
              return "a page other than the Studio page answered at " + url +
                     " (another program listens on the app server's port)";
            studio_url_ = url;
            origin_ = url.substr(0, url.find('/', 7));
            key_ = key_in(state["scripts"].empty() ? "" : state["scripts"][0].get<std::string>());
            for (auto& [pid, name] : children_of(program_.info.dwProcessId))
              if (name == L"node.exe") node_pid_ = pid;
            return "";
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (connected && !released) {
      held_.failure = "the app server did not serve the Studio page on 127.0.0.1:" +
                      std::to_string(kPreferredPort) + " while the registration was held";
      control_->ask({{"op", "release_scripts"}});
    }
    return "the Studio page did not arrive within " + std::to_string(kStartTimeout.count()) +
           " s; server.log:\n" + read_all(app_data_ / "server.log");
  }

  static void TearDownTestSuite() {
    if (program_.ok && wait_exit(program_.info.hProcess, 0) == STILL_ACTIVE) {
      // A test failed before the close: the run is ended here, its server with it.
      TerminateProcess(program_.info.hProcess, 1);
      if (node_pid_ != 0) {
        HANDLE node = OpenProcess(PROCESS_TERMINATE, FALSE, node_pid_);
        if (node != nullptr) {
          TerminateProcess(node, 1);
          CloseHandle(node);
        }
      }
    }
    delete control_;
    control_ = nullptr;
    std::error_code ec;
    for (const auto& f : made_) fs::remove(f, ec);
    fs::remove_all(scratch_, ec);
    fs::remove_all(app_data_, ec);
  }

  void SetUp() override {
    if (!start_failure_.empty()) GTEST_FAIL() << start_failure_;
  }

  // A page's call as the bridge script makes it: POST to the shell's scheme with the page's
  // origin and the run's key in the Content-Type.
  static json page_request(const std::string& uri_tail, json extra = json::object()) {
    json request = {
        {"op", "request"},
        {"uri", "mervo-ipc://localhost/" + uri_tail},
        {"method", "POST"},
        {"headers", {{"Origin", origin_}, {"Content-Type", "text/plain;mervo-bridge=" + key_}}}};
    request.update(extra);
    return request;
  }

  static Answer answer_of(const json& result) {
    Answer a;
    if (!result.value("done", false)) {
      a.error = "no answer: " + result.dump();
      return a;
    }
    if (result.value("no_response", false)) {
      a.error = "the shell put no response";
      return a;
    }
    a.status = result.value("status", 0);
    a.body = base64_decode(result.value("body", ""));
    a.headers = result.value("headers", json::object());
    return a;
  }

  static Answer call(const std::string& command, const json& args, json extra = json::object()) {
    json request = page_request(percent_encode(command), std::move(extra));
    request["body_base64"] = base64_encode(args.dump());
    return answer_of(control_->ask_and_wait(request));
  }

  // A call with one byte array: the arguments in the URL, the bytes as the whole body.
  static Answer call_with_bytes(const std::string& command, const json& args,
                                const std::string& bytes) {
    json request = page_request(percent_encode(command) + "?json=" + percent_encode(args.dump()));
    request["body_base64"] = base64_encode(bytes);
    return answer_of(control_->ask_and_wait(request));
  }

  static json state() { return control_->ask({{"op", "state"}}); }

  // The first document the double commits at or after index `from` of its navigations whose
  // URL satisfies `match`, waiting up to `timeout`; null when none came.
  static json wait_for_navigation(size_t from, const std::function<bool(const std::string&)>& match,
                                  std::chrono::seconds timeout = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      const json navigations = state()["navigations"];
      for (size_t i = from; i < navigations.size(); ++i)
        if (!navigations[i].value("cancelled", false) && match(navigations[i].value("url", "")))
          return navigations[i];
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
  }
};

// A conversion's progress events: numbers in [0, 1], the last exactly 1.
void expect_conversion_progress(const std::vector<json>& progress) {
  for (const auto& value : progress) {
    ASSERT_TRUE(value.is_number()) << value.dump();
    EXPECT_GE(value.get<double>(), 0.0);
    EXPECT_LE(value.get<double>(), 1.0);
  }
  EXPECT_EQ(progress.back().get<double>(), 1.0);
}

// The payloads of the `event` scripts the shell ran in the view, from index `from` of the
// double's record of ExecuteScript; a payload that is not JSON is kept as null.
std::vector<json> event_payloads(const json& executed, size_t from, const std::string& event) {
  const std::string call = "window.__mervoDesktopEmit(" + json(event).dump() + ", ";
  std::vector<json> out;
  for (size_t i = from; i < executed.size(); ++i) {
    const std::string script = executed[i];
    const size_t at = script.find(call);
    if (at == std::string::npos) continue;
    const size_t begin = at + call.size();
    const size_t end = script.rfind(");");
    out.push_back(end == std::string::npos || end < begin
                      ? json()
                      : json::parse(script.substr(begin, end - begin), nullptr, false));
  }
  return out;
}

TEST_F(WindowsEndToEnd, StartsUpToTheStudioPage) {
  const json s = state();
  // The page the app server serves, fetched by the double as the engine would.
  std::string page;
  std::vector<std::string> urls;
  int bridge_scripts = -1;
  for (const auto& n : s["navigations"]) {
    urls.push_back(n.value("url", ""));
    if (n.value("url", "") == studio_url_) {
      page = base64_decode(n.value("body", ""));
      bridge_scripts = n.value("scripts_active", -1);
    }
  }
  // The page was committed with the bridge's script registered: it has window.mervoDesktop.
  EXPECT_GE(bridge_scripts, 1);
  EXPECT_NE(page.find(kStudioTitle), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(studio_url_.find("/studio/video"), std::string::npos) << studio_url_;
  // Before it only the shell's own pages (data: URLs). The view could open none before the
  // app server was ready (its registration was held until then), so the Studio page took the
  // splash's place as the page to open first.
  ASSERT_FALSE(urls.empty());
  for (const auto& url : urls) {
    if (url == studio_url_) break;
    EXPECT_EQ(url.rfind("data:", 0), 0u) << url.substr(0, 80);
  }
  // The bridge's script was registered, with this run's key, before the page loaded.
  ASSERT_FALSE(s["scripts"].empty());
  EXPECT_EQ(key_.size() >= 16, true) << "key: " << key_;
  EXPECT_EQ(key_.find("__MERVO"), std::string::npos);
  // The bridge's scheme, and the filter that brings its requests to the shell.
  ASSERT_FALSE(s["schemes"].empty());
  EXPECT_EQ(s["schemes"][0].value("name", ""), "mervo-ipc");
  bool filtered = false;
  for (const auto& f : s["filters"]) filtered |= f.value("uri", "") == "mervo-ipc://*";
  EXPECT_TRUE(filtered) << s["filters"].dump();
  // The environment asks for the oldest runtime that has what the shell needs, not the SDK's own.
  EXPECT_EQ(s.value("target_version", ""), "110.0.1587.40");
  // The shipped program gives the page no developer tools.
  EXPECT_EQ(s["settings"].value("AreDevToolsEnabled", true), false) << s["settings"].dump();
  // The app server runs as the program's child.
  EXPECT_NE(node_pid_, 0u);
  std::printf("[ e2e ] Studio page %s (%zu bytes), web view data in %s\n", studio_url_.c_str(),
              page.size(), s.value("user_data_folder", "").c_str());
}

// The shell navigates only once the bridge script's registration has completed, not when the
// app server is ready. The double held the completion of AddScriptToExecuteOnDocumentCreated
// until the app server served the Studio page and the shell's readiness probe had seen it (the
// startup worker then asks the window for that page): by then no URL had been given to Navigate
// and no document committed. A shell that navigated on the app server's readiness would have
// loaded the Studio page without window.mervoDesktop (the real engine runs a document-start
// script only in documents created after its registration completed). Let go, the Studio page
// arrived with the script active.
TEST_F(WindowsEndToEnd, NavigatesOnlyAfterTheBridgeScriptIsRegistered) {
  ASSERT_EQ(held_.failure, "");
  EXPECT_TRUE(held_.requested.empty()) << held_.requested.dump().substr(0, 400);
  EXPECT_TRUE(held_.committed.empty()) << held_.committed.dump().substr(0, 400);
  const json s = state();
  bool studio = false;
  for (const auto& n : s["navigations"]) {
    SCOPED_TRACE(n.value("url", "").substr(0, 80));
    EXPECT_GE(n.value("scripts_active", 0), 1);
    studio |= n.value("url", "") == studio_url_;
  }
  EXPECT_TRUE(studio);
}

TEST_F(WindowsEndToEnd, RefusesCallsWithoutTheKeyOrFromAnotherOrigin) {
  struct Case {
    const char* name;
    json headers;
  };
  const Case cases[] = {
      {"no key", {{"Origin", origin_}, {"Content-Type", "text/plain"}}},
      {"wrong key", {{"Origin", origin_}, {"Content-Type", "text/plain;mervo-bridge=x" + key_}}},
      {"other origin",
       {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "text/plain;mervo-bridge=" + key_}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json request = page_request("list_projects", {{"headers", c.headers}});
    request["body_base64"] = base64_encode("{}");
    const Answer a = answer_of(control_->ask_and_wait(request));
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, 400) << a.body;
  }
}

// A call whose request reaches the shell without a content stream: where its layout has a body
// in every call the page makes (the JSON arguments), the body was lost on the way and the page
// is told so; a call whose arguments are in the URL may have no body (no bytes) and runs.
TEST_F(WindowsEndToEnd, ACallWhoseBodyDidNotArriveSaysSo) {
  const std::string lost = "The call's data could not be read: the request body did not arrive";
  struct Case {
    const char* name;
    std::string uri_tail;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"the arguments as the whole body", "save_project", 400, lost},
      {"the arguments first in the body", "save_project?args=40", 400, lost},
      {"the arguments in the URL, no bytes",
       "get_desktop_sound_default?json=" + percent_encode(R"({"key":"transition:fade"})"), 200,
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a =
        answer_of(control_->ask_and_wait(page_request(c.uri_tail, {{"no_body", true}})));
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(WindowsEndToEnd, ReportsTheAppDataFolder) {
  const Answer a = call("get_app_data_dir", json::object());
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  const fs::path reported = path_from_text(json::parse(a.body).get<std::string>());
  EXPECT_TRUE(fs::equivalent(reported, app_data_)) << reported << " vs " << app_data_;
  EXPECT_TRUE(fs::exists(app_data_ / "server.log"));
}

TEST_F(WindowsEndToEnd, ProjectsAndTheirMetadataOnDisk) {
  const std::string content = R"({"tracks":[1,2,3],"title":"ünïcode ✓"})";
  // Short reads: the body arrives 7 bytes at a time.
  Answer saved =
      call("save_project", {{"name", "E2E project"}, {"content", content}}, {{"most_per_read", 7}});
  ASSERT_EQ(saved.status, 200) << saved.error << saved.body;
  const fs::path file = path_from_text(json::parse(saved.body).get<std::string>());
  EXPECT_EQ(read_all(file), content);
  EXPECT_TRUE(fs::equivalent(file.parent_path().parent_path(), app_data_)) << file;

  Answer listed = call("list_projects", json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("E2E project"), std::string::npos) << listed.body;
  Answer loaded = call("load_project", {{"name", "E2E project"}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(json::parse(loaded.body).get<std::string>(), content);

  Answer meta = call("save_project_meta", {{"name", "E2E project"}, {"content", "{\"n\":1}"}});
  ASSERT_EQ(meta.status, 200) << meta.body;
  const fs::path meta_file = path_from_text(json::parse(meta.body).get<std::string>());
  EXPECT_EQ(read_all(meta_file), "{\"n\":1}");
  Answer metas = call("list_projects_meta", json::object());
  ASSERT_EQ(metas.status, 200) << metas.body;
  EXPECT_NE(metas.body.find("{\\\"n\\\":1}"), std::string::npos) << metas.body;

  Answer deleted = call("delete_project", {{"name", "E2E project"}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WindowsEndToEnd, ExportsWholeInPartsAndAsStreams) {
  const fs::path downloads = known_folder(FOLDERID_Downloads);
  ASSERT_FALSE(downloads.empty());
  auto check_export = [](const Answer& a, const std::string& expected) {
    ASSERT_EQ(a.status, 200) << a.error << a.body.substr(0, 300);
    const fs::path file = path_from_text(json::parse(a.body).get<std::string>());
    made_.push_back(file);
    const std::string written = read_all(file);
    EXPECT_EQ(written.size(), expected.size()) << file;
    EXPECT_TRUE(written == expected) << file;
  };

  {
    SCOPED_TRACE("whole: one byte array as the body");
    const std::string bytes = random_bytes(3 << 20, 1);
    const Answer a = call_with_bytes(
        "save_export_to_downloads",
        {{"filename", "e2e whole.mp4"}, {"data", {{"$bytes", {0, bytes.size()}}}}}, bytes);
    check_export(a, bytes);
  }
  {
    SCOPED_TRACE("64 MiB in 1 MiB parts, two at a time, then the call");
    constexpr size_t kTotal = 64u << 20;
    constexpr size_t kPart = 1u << 20;
    const std::string bytes = random_bytes(kTotal, 2);
    const fs::path source = scratch_ / "parts.bin";
    write_all(source, bytes);
    const std::string id = "e2e-parts";
    for (size_t at = 0; at < kTotal; at += 2 * kPart) {
      std::vector<json> started;
      for (size_t lane = at; lane < std::min(kTotal, at + 2 * kPart); lane += kPart) {
        json request =
            page_request("save_export_to_downloads?part=" + id + "&at=" + std::to_string(lane));
        request["body_file"] = path_to_text(source);
        request["body_offset"] = lane;
        request["body_length"] = kPart;
        started.push_back(control_->ask(request));
      }
      for (const auto& s : started) {
        ASSERT_TRUE(s.contains("id")) << s.dump();
        const Answer part =
            answer_of(control_->ask({{"op", "result"}, {"id", s["id"]}, {"timeout_ms", 120000}}));
        ASSERT_EQ(part.status, 200) << "part at " << at << ": " << part.error << part.body;
      }
    }
    const std::string args =
        json{{"filename", "e2e parts.mp4"}, {"data", {{"$bytes", {0, kTotal}}}}}.dump();
    json request = page_request("save_export_to_downloads?parts=" + id +
                                "&args=" + std::to_string(args.size()));
    request["body_base64"] = base64_encode(args);
    check_export(answer_of(control_->ask_and_wait(request)), bytes);
  }
  {
    SCOPED_TRACE("a stream: start, chunks at their positions, finish");
    const Answer started = call("start_export_stream", {{"filename", "e2e stream.mp4"}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string path = json::parse(started.body).get<std::string>();
    made_.push_back(path_from_text(path));
    const std::string first = random_bytes(700000, 3);
    const std::string second = random_bytes(300000, 4);
    for (const auto& [position, chunk] :
         {std::pair<size_t, const std::string*>{0, &first}, {first.size(), &second}}) {
      const Answer a = call_with_bytes(
          "write_export_stream_chunk",
          {{"path", path}, {"position", position}, {"data", {{"$bytes", {0, chunk->size()}}}}},
          *chunk);
      ASSERT_EQ(a.status, 200) << a.body;
    }
    const Answer finished = call("finish_export_stream", {{"path", path}});
    check_export(finished, first + second);
  }
}

TEST_F(WindowsEndToEnd, SoundLibrary) {
  const Answer listed = call("list_desktop_sounds", json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(json::parse(listed.body).is_array()) << listed.body;
  const Answer unset = call("get_desktop_sound_default", {{"key", "transition:fade"}});
  ASSERT_EQ(unset.status, 200) << unset.body;
  EXPECT_EQ(unset.body, "null");
  const Answer bad_key = call("get_desktop_sound_default", {{"key", "not a key"}});
  EXPECT_EQ(bad_key.status, 400) << bad_key.body;
  const Answer unknown_sound =
      call("set_desktop_sound_default", {{"key", "transition:fade"}, {"soundId", "no-such"}});
  EXPECT_NE(unknown_sound.status, 200) << unknown_sound.body;
}

// Clips made with the distributable's own ffmpeg.exe.
// Runs ffmpeg.exe with `arguments` (quoted as they should be); its exit status, or -1.
DWORD run_ffmpeg(const fs::path& ffmpeg, const std::wstring& arguments) {
  std::wstring command = L"\"" + ffmpeg.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION made{};
  if (!CreateProcessW(ffmpeg.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &made))
    return static_cast<DWORD>(-1);
  const DWORD status = wait_exit(made.hProcess, 120000);
  CloseHandle(made.hProcess);
  CloseHandle(made.hThread);
  return status;
}

// MPEG-4 part 2 320x240 with AAC: a source the import encodes anew.
bool make_clip(const fs::path& ffmpeg, const fs::path& clip) {
  return run_ffmpeg(ffmpeg,
                    L"-loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 "
                    L"-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:v mpeg4 "
                    L"-c:a aac -shortest \"" +
                        clip.wstring() + L"\"") == 0 &&
         fs::exists(clip);
}

// A 1 s picture and a 1 s tone that starts 0.5 s after it (PCM in MOV: no encoder delay).
bool make_late_audio_clip(const fs::path& ffmpeg, const fs::path& clip) {
  return run_ffmpeg(ffmpeg,
                    L"-loglevel error -y -f lavfi -i color=c=black:s=64x64:r=10:d=1 "
                    L"-itsoffset 0.5 -f lavfi -i sine=f=440:d=1:r=48000 -c:v mpeg4 "
                    L"-c:a pcm_s16le -f mov \"" +
                        clip.wstring() + L"\"") == 0 &&
         fs::exists(clip);
}

// ffprobe.exe's JSON of a file's streams (codec, pixel format, size); "" when it could not run.
// (This machine's own ffprobe, started from here as a Linux program, gave no answer under the
// test's Wine session, though it does from a plain Wine program.)
std::string stream_probe(const fs::path& ffprobe, const fs::path& file) {
  auto run = run_tool(
      ffprobe, {"-v", "error", "-show_entries", "stream=codec_type,codec_name,pix_fmt,width,height",
                "-of", "json", tool_argument(file)});
  return run && run->exit_code == 0 ? run->out : "";
}

// The first stream of `type` in ffprobe's JSON, or null.
json stream_of(const json& probe, const std::string& type) {
  for (const auto& stream : probe.value("streams", json::array()))
    if (stream.value("codec_type", "") == type) return stream;
  return nullptr;
}

// The decoded track of a stored video, as the page asks for it at a speed: the WAV file (empty
// when the call failed, with the failure recorded).
testing::Wav decoded_track(const std::function<Answer(const std::string&, json)>& call,
                           const fs::path& app_data, const std::string& id, double speed) {
  const Answer audio = call("prepare_desktop_audio", {{"mediaId", id}, {"speed", speed}});
  EXPECT_EQ(audio.status, 200) << audio.error << audio.body;
  if (audio.status != 200) return {};
  const std::string cache_id = json::parse(audio.body).get<std::string>();
  const fs::path wav = app_data / "studio-audio-cache" / (cache_id + ".wav");
  auto read = testing::read_wav(wav);
  EXPECT_TRUE(read) << wav << " is not a whole WAV file";
  const Answer cleaned = call("cleanup_desktop_audio", {{"cacheId", cache_id}});
  EXPECT_EQ(cleaned.status, 200) << cleaned.body;
  EXPECT_FALSE(fs::exists(wav));
  return read.value_or(testing::Wav{});
}

TEST_F(WindowsEndToEnd, DecodedAudioWithTheWindowsFfmpegAndFfprobe) {
  // Stored videos, as an import leaves them, then their audio decoded (ffprobe.exe for the
  // start times, ffmpeg.exe for the decoding): a command that runs on a worker thread.
  const fs::path ffmpeg = folder_ / "desktop-resources" / "ffmpeg" / "bin" / "ffmpeg.exe";
  const fs::path media = app_data_ / "studio-media";
  fs::create_directories(media);
  auto page_call = [](const std::string& name, json body) { return call(name, std::move(body)); };
  {
    SCOPED_TRACE("audio with the picture, at 1.5 times");
    const std::string id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(make_clip(ffmpeg, media / (id + ".mp4"))) << "ffmpeg.exe could not make a clip";
    const testing::Wav wav = decoded_track(page_call, app_data_, id, 1.5);
    EXPECT_NEAR(wav.seconds(), 1.0 / 1.5, 0.05);
    EXPECT_GT(testing::peak(wav, 0.05, 0.6), 1000);
  }
  {
    SCOPED_TRACE("audio half a second after the picture (delayed), at 1.5 times (tempo)");
    const std::string id = "fedcba9876543210fedcba9876543210";
    ASSERT_TRUE(make_late_audio_clip(ffmpeg, media / (id + ".mp4")))
        << "ffmpeg.exe could not make a clip";
    const testing::Wav wav = decoded_track(page_call, app_data_, id, 1.5);
    // 0.5 s of silence and the 1 s tone, played at 1.5 times: 1/3 s of silence, then 2/3 s
    // (the tempo filter's overlapping windows blur the edge by a few tens of milliseconds).
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_NEAR(wav.seconds(), 1.0, 0.02);
    EXPECT_EQ(testing::peak(wav, 0, 0.25), 0);
    EXPECT_GT(testing::peak(wav, 0.4, 0.95), 1000);
  }
}

// convert_desktop_video encodes anew with the first H.264 encoder of the preference order that
// works: the built ffmpeg.exe lists h264_mf and libopenh264. Wine 8's Media Foundation has no
// H.264 encoder ("could not find any MFT for the given media type"), so there h264_mf fails and
// libopenh264 is tried next (on a real PC Media Foundation reaches the GPU vendors' encoders).
// The stored file is checked with ffprobe.exe.
TEST_F(WindowsEndToEnd, VideoConversionAndItsProgressEventsReachThePage) {
  const fs::path ffmpeg = folder_ / "desktop-resources" / "ffmpeg" / "bin" / "ffmpeg.exe";
  const fs::path clip = scratch_ / "clip with space.mp4";
  ASSERT_TRUE(make_clip(ffmpeg, clip));
  // What Media Foundation does on this system, with the conversion's own encoder options.
  const DWORD media_foundation =
      run_ffmpeg(ffmpeg, L"-loglevel quiet -y -i \"" + clip.wstring() +
                             L"\" -c:v h264_mf -b:v 3000000 -pix_fmt yuv420p -an \"" +
                             (scratch_ / "mf.mp4").wstring() + L"\"");
  std::printf("[ e2e ] h264_mf %s here\n",
              media_foundation == 0 ? "encodes" : "fails (exit status given)");
  const size_t executed_before = state()["executed"].size();
  const Answer converted = call("convert_desktop_video", {{"sourcePath", path_to_text(clip)}});
  ASSERT_EQ(converted.status, 200) << converted.error << converted.body;
  const json video = json::parse(converted.body);
  const std::string id = video.value("id", "");
  ASSERT_FALSE(id.empty()) << converted.body;
  EXPECT_EQ(video.value("converted", false), true) << converted.body;
  EXPECT_EQ(video.value("width", 0), 320);
  EXPECT_EQ(video.value("height", 0), 240);
  const fs::path stored = app_data_ / "studio-media" / (id + ".mp4");
  ASSERT_TRUE(fs::exists(stored) && fs::file_size(stored) > 0) << stored;
  EXPECT_FALSE(fs::exists(app_data_ / "studio-media" / (id + ".part.mp4")));

  const std::string probed = stream_probe(ffmpeg.parent_path() / "ffprobe.exe", stored);
  ASSERT_FALSE(probed.empty()) << "ffprobe.exe could not be run on " << path_to_text(stored);
  const json probe = json::parse(probed, nullptr, false);
  const json picture = stream_of(probe, "video");
  ASSERT_TRUE(picture.is_object()) << probed;
  EXPECT_EQ(picture.value("codec_name", ""), "h264");
  EXPECT_EQ(picture.value("pix_fmt", ""), "yuv420p");
  EXPECT_LE(picture.value("width", 0), 1920);
  EXPECT_LE(picture.value("height", 0), 1920);
  EXPECT_EQ(picture.value("width", 0), 320);
  const json sound = stream_of(probe, "audio");
  ASSERT_TRUE(sound.is_object()) << probed;
  EXPECT_EQ(sound.value("codec_name", ""), "aac");

  const json executed = state()["executed"];
  const auto progress = event_payloads(executed, executed_before, "desktop-video-convert-progress");
  ASSERT_FALSE(progress.empty()) << executed.dump().substr(0, 600);
  expect_conversion_progress(progress);
}

// ---- Wine's own file dialog, driven from this program (same Wine session) ----

// A visible dialog box (class #32770) of process `pid`.
HWND dialog_of(DWORD pid) {
  return window_of(pid, L"#32770", true);
}

// The dialog's controls ("class #id 'text'"), for a failure's message.
std::string controls_of(HWND dialog) {
  std::string out;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM l) -> BOOL {
        wchar_t name[64] = {};
        wchar_t text[128] = {};
        GetClassNameW(child, name, 64);
        GetWindowTextW(child, text, 128);
        *reinterpret_cast<std::string*>(l) +=
            path_to_text(fs::path(name)) + " #" + std::to_string(GetDlgCtrlID(child)) + " '" +
            path_to_text(fs::path(text)) + "'" + (IsWindowVisible(child) ? "" : " hidden") + "; ";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The dialog's file name field: the first visible Edit control in it.
HWND file_name_field(HWND dialog) {
  HWND found = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM l) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        if (_wcsicmp(name, L"Edit") != 0 || !IsWindowVisible(child)) return TRUE;
        *reinterpret_cast<HWND*>(l) = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Presses the dialog's button `id` (IDOK: Open, IDCANCEL: Cancel) as a click does.
void press(HWND dialog, int id) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// import_desktop_videos as the page calls it: the shell shows the system's file dialog (here
// Wine's IFileOpenDialog) over the main window; the test finds it among the program's windows,
// makes another call while it is open (the window thread keeps serving the page: the call is
// answered), cancels it (the answer: no media), then opens it again, types the H.264 clip's full
// path into its file name field and presses Open. The clip, made at build time with libx264 and
// AAC, is taken over unchanged ("-c:v copy", which the distributable's ffmpeg.exe runs) into
// studio-media, and the copy's progress reaches the page as events: scripts the shell ran in
// the view, each with a number from 0 to 1, the last exactly 1.
TEST_F(WindowsEndToEnd, ImportThroughTheFileDialogAndItsProgressEventsReachThePage) {
  const fs::path built_clip = MERVO_E2E_H264_CLIP;
  if (built_clip.empty())
    GTEST_SKIP() << "no H.264 clip: the build found no ffmpeg with libx264 on this machine";
  const fs::path clip = scratch_ / "h264 clip.mp4";
  fs::copy_file(built_clip, clip, fs::copy_options::overwrite_existing);
  const DWORD pid = program_.info.dwProcessId;
  auto start_import = [] {
    json request = page_request("import_desktop_videos");
    request["body_base64"] = base64_encode("{}");
    return control_->ask(request);
  };
  // The program's dialog once it shows; null when the call answered first or a minute passed
  // (`answered` then holds the call's answer, if any).
  auto wait_for_dialog = [pid](const json& started, json& answered) -> HWND {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (HWND found = dialog_of(pid)) return found;
      answered = control_->ask({{"op", "result"}, {"id", started["id"]}, {"timeout_ms", 250}});
      if (answered.value("done", false)) return nullptr;
    }
    return nullptr;
  };
  json answered;
  {
    SCOPED_TRACE("cancelled: no media");
    const json started = start_import();
    ASSERT_TRUE(started.contains("id")) << started.dump();
    HWND dialog = wait_for_dialog(started, answered);
    ASSERT_NE(dialog, nullptr) << "no file dialog of the program appeared; the call gave "
                               << answered.dump().substr(0, 300);
    {
      SCOPED_TRACE("while the dialog is open, another call answers");
      json request = page_request("list_projects");
      request["body_base64"] = base64_encode("{}");
      const Answer during = answer_of(control_->ask_and_wait(request, 30000));
      EXPECT_EQ(during.status, 200) << during.error << during.body;
      EXPECT_NE(dialog_of(pid), nullptr) << "the dialog closed before the call was answered";
    }
    press(dialog, IDCANCEL);
    const Answer a =
        answer_of(control_->ask({{"op", "result"}, {"id", started["id"]}, {"timeout_ms", 60000}}));
    ASSERT_EQ(a.status, 200) << a.error << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false), json::array()) << a.body;
  }
  {
    SCOPED_TRACE("the clip's path typed and opened");
    const size_t executed_before = state()["executed"].size();
    const json started = start_import();
    ASSERT_TRUE(started.contains("id")) << started.dump();
    HWND dialog = wait_for_dialog(started, answered);
    ASSERT_NE(dialog, nullptr) << "no file dialog of the program appeared the second time; the "
                                  "call gave "
                               << answered.dump().substr(0, 300);
    HWND field = file_name_field(dialog);
    if (field == nullptr) {
      press(dialog, IDCANCEL);
      FAIL() << "no file name field in the dialog: " << controls_of(dialog);
    }
    const std::wstring typed = clip.wstring();
    SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
    press(dialog, IDOK);
    const Answer a =
        answer_of(control_->ask({{"op", "result"}, {"id", started["id"]}, {"timeout_ms", 120000}}));
    if (a.error.rfind("no answer", 0) == 0 && dialog_of(pid) != nullptr) {
      const std::string controls = controls_of(dialog_of(pid));
      press(dialog_of(pid), IDCANCEL);
      FAIL() << "the dialog stayed open after Open with the path typed: " << controls;
    }
    ASSERT_EQ(a.status, 200) << a.error << a.body;
    const json media = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(media.is_array() && media.size() == 1) << a.body;
    const json& video = media[0];
    const std::string id = video.value("id", "");
    ASSERT_FALSE(id.empty()) << a.body;
    EXPECT_TRUE(fs::equivalent(path_from_text(video.value("sourcePath", "")), clip)) << a.body;
    EXPECT_EQ(video.value("width", 0), 320);
    EXPECT_EQ(video.value("height", 0), 240);
    // Video and audio taken over unchanged.
    EXPECT_EQ(video.value("converted", true), false) << a.body;
    const fs::path stored = app_data_ / "studio-media" / (id + ".mp4");
    ASSERT_TRUE(fs::exists(stored)) << stored;
    EXPECT_GT(fs::file_size(stored), 0u);
    EXPECT_FALSE(fs::exists(app_data_ / "studio-media" / (id + ".part.mp4")));

    const json executed = state()["executed"];
    const auto progress =
        event_payloads(executed, executed_before, "desktop-video-convert-progress");
    ASSERT_FALSE(progress.empty()) << executed.dump().substr(0, 600);
    expect_conversion_progress(progress);
    std::printf("[ e2e ] import: %zu progress events, stored %s (%ju bytes)\n", progress.size(),
                path_to_text(stored).c_str(), static_cast<uintmax_t>(fs::file_size(stored)));
  }
}

// What the page may make the engine do, through the engine's own events: history.pushState
// leaves the committed page (and so the bridge's caller check) as it was; window.open never
// gets an engine pop-up (which would have the app's profile); camera and geolocation are denied
// without an engine prompt; a link to another site does not take the window there.
TEST_F(WindowsEndToEnd, PageNavigationsNewWindowsAndPermissions) {
  {
    SCOPED_TRACE("history.pushState: the caller check keeps the committed page");
    const json pushed =
        control_->ask({{"op", "push_state"}, {"url", origin_ + "/studio/elsewhere?x=1"}});
    EXPECT_EQ(pushed.value("source", ""), origin_ + "/studio/elsewhere?x=1");
    const Answer a = call("list_projects", json::object());
    EXPECT_EQ(a.status, 200) << a.body;
  }
  struct Case {
    const char* name;
    json request;
    const char* field;
    json expected;
  };
  const Case cases[] = {
      {"window.open of a web site: no engine pop-up",
       {{"op", "new_window"}, {"url", "https://example.com/"}, {"user", true}},
       "engine_popup",
       false},
      {"window.open of a file URL: no engine pop-up",
       {{"op", "new_window"}, {"url", "file:///C:/windows/win.ini"}, {"user", true}},
       "engine_popup",
       false},
      {"camera: denied without a prompt",
       {{"op", "permission"}, {"uri", studio_url_}, {"kind", 2}},
       "state",
       "deny"},
      {"geolocation: denied without a prompt",
       {{"op", "permission"}, {"uri", studio_url_}, {"kind", 3}},
       "state",
       "deny"},
      // Last: when not cancelled, the window shows the other site from here on.
      {"a link to another site: not in the window",
       {{"op", "navigate"}, {"url", "https://example.com/"}, {"user", true}},
       "cancelled",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = control_->ask_and_wait(c.request);
    ASSERT_TRUE(result.value("done", false)) << result.dump();
    EXPECT_EQ(result.value(c.field, json()), c.expected) << result.dump();
  }
}

// An address the page sends elsewhere reaches the user's browser only when the user asked for
// it: the engine tells (IsUserInitiated) of every navigation and new-window request, and one a
// script made on its own is refused, logged in shell.log as such. (The clicked cases of the test
// above go to the browser.)
TEST_F(WindowsEndToEnd, TheBrowserOpensOnlyForAClick) {
  struct Case {
    const char* name;
    json request;
    const char* field;
    json expected;
    std::string logged;
  };
  const Case cases[] = {
      {"a script sets location to another site",
       {{"op", "navigate"}, {"url", "https://example.com/scripted-navigation"}, {"user", false}},
       "cancelled",
       true,
       "Refused navigation to https://example.com/scripted-navigation (window \"main\") "
       "without a click"},
      {"a script calls window.open of another site",
       {{"op", "new_window"}, {"url", "https://example.com/scripted-window"}, {"user", false}},
       "engine_popup",
       false,
       "Refused a new window to https://example.com/scripted-window (window \"main\") without a "
       "click"},
  };
  const fs::path shell_log = app_data_ / "shell.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = control_->ask_and_wait(c.request);
    ASSERT_TRUE(result.value("done", false)) << result.dump();
    EXPECT_EQ(result.value(c.field, json()), c.expected) << result.dump();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_all(shell_log).find(c.logged) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string written = read_all(shell_log);
    EXPECT_NE(written.find(c.logged), std::string::npos)
        << "shell.log:\n"
        << written.substr(written.size() > 2000 ? written.size() - 2000 : 0);
  }
}

// The engine's processes dying, as the double reports them (ProcessFailed): a renderer (same
// view) or the browser process (the view and its controller are dead; the shell makes a new
// environment, controller and view). The Studio page comes back at most 3 times a minute: each
// time a new navigation to it, committed with the bridge script registered in the view that
// shows it, and page calls answer again with the key of that view's script. The 4th death within
// the minute shows the startup error page (one of the shell's own data: pages) instead, which
// the bridge does not answer. The page stays there for the tests after this one, which need
// only a running program.
TEST_F(WindowsEndToEnd, EngineCrashesBringTheStudioPageBackAtMostThreeTimesAMinute) {
  constexpr int kBrowserProcess = 0;  // COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
  constexpr int kRenderer = 1;        // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
  struct Case {
    const char* name;
    int kind;
    bool studio_back;
  };
  const Case cases[] = {
      {"1st: the renderer", kRenderer, true},
      {"2nd: the browser process", kBrowserProcess, true},
      {"3rd: the renderer of the new view", kRenderer, true},
      {"4th within the minute: the browser process, the startup error page", kBrowserProcess,
       false},
  };
  const auto first = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.studio_back && std::chrono::steady_clock::now() - first > std::chrono::seconds(50))
      GTEST_SKIP() << "the first three deaths took over 50 s under this machine's load: a 4th "
                      "is no longer surely within the minute of the first";
    const json before = state();
    const size_t from = before["navigations"].size();
    const size_t views = before.value("views", size_t{0});
    const size_t scripts = before["scripts"].size();
    const json fired = control_->ask({{"op", "process_failed"}, {"kind", c.kind}});
    ASSERT_TRUE(fired.value("fired", false)) << fired.dump();

    if (!c.studio_back) {
      const json shown = wait_for_navigation(from, is_startup_error_page);
      ASSERT_FALSE(shown.is_null()) << "no startup error page; navigations since: "
                                    << state()["navigations"].dump().substr(0, 600);
      const json after = state();
      for (size_t i = from; i < after["navigations"].size(); ++i)
        EXPECT_NE(after["navigations"][i].value("url", ""), studio_url_);
      // Its new view has the bridge script again, but the page is not the app server's: calls
      // are refused.
      ASSERT_GT(after["scripts"].size(), scripts);
      key_ = key_in(after["scripts"].back().get<std::string>());
      const Answer refused = call("list_projects", json::object());
      EXPECT_EQ(refused.status, 400) << refused.error << refused.body;
      continue;
    }
    const json back =
        wait_for_navigation(from, [](const std::string& url) { return url == studio_url_; });
    ASSERT_FALSE(back.is_null()) << "the Studio page did not come back; navigations since: "
                                 << state()["navigations"].dump().substr(0, 600);
    EXPECT_EQ(back.value("status", 0), 200);
    EXPECT_NE(base64_decode(back.value("body", "")).find(kStudioTitle), std::string::npos);
    EXPECT_GE(back.value("scripts_active", 0), 1);
    const json after = state();
    for (size_t i = from; i < after["navigations"].size(); ++i)
      EXPECT_FALSE(is_startup_error_page(after["navigations"][i].value("url", "")));
    if (c.kind == kBrowserProcess) {
      // A new controller and view, with the bridge's script, filter and settings again.
      EXPECT_EQ(after.value("views", size_t{0}), views + 1);
      EXPECT_FALSE(after["controller"].value("closed", true));
      EXPECT_EQ(after["settings"].value("AreDevToolsEnabled", true), false);
      EXPECT_GT(after["scripts"].size(), scripts);
    } else {
      EXPECT_EQ(after.value("views", size_t{0}), views);
    }
    // The key as the page that came back has it: the newest registered script's.
    key_ = key_in(after["scripts"].back().get<std::string>());
    ASSERT_GE(key_.size(), 16u);
    const Answer a = call("list_projects", json::object());
    EXPECT_EQ(a.status, 200) << a.error << a.body;
  }
}

// A minimized window's web view stops rendering (the controller's IsVisible false) and renders
// again once the window is restored, as the engine's documentation asks of its host.
TEST_F(WindowsEndToEnd, AMinimizedWindowsWebViewStopsRendering) {
  HWND window = main_window_of(program_.info.dwProcessId);
  ASSERT_NE(window, nullptr);
  auto visible_becomes = [](bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json controller;
    do {
      controller = state()["controller"];
      if (controller.value("IsVisible", !wanted) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "IsVisible stayed " << !wanted << ": " << controller.dump();
    return false;
  };
  ASSERT_EQ(state()["controller"].value("IsVisible", false), true);
  ShowWindow(window, SW_MINIMIZE);
  EXPECT_TRUE(visible_becomes(false));
  ShowWindow(window, SW_RESTORE);
  EXPECT_TRUE(visible_becomes(true));
}

TEST_F(WindowsEndToEnd, ASecondLaunchRaisesTheFirstAndEnds) {
  Launched second = launch(exe_);
  ASSERT_TRUE(second.ok);
  const DWORD status = wait_exit(second.info.hProcess, 60000);
  CloseHandle(second.info.hProcess);
  CloseHandle(second.info.hThread);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(wait_exit(program_.info.hProcess, 0), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(GetForegroundWindow(), main_window_of(program_.info.dwProcessId));
}

// The session ends (logoff, shutdown, an installer's Restart Manager): the system asks
// (WM_QUERYENDSESSION, which the program grants) and then tells (WM_ENDSESSION), after which it
// may end the process at any moment. The program runs its close path while it is told: the app
// server is ended and not started again, and the program ends with status 0. (WM_CLOSE runs the
// same path: the installed program's start test closes it so.)
TEST_F(WindowsEndToEnd, SessionEndRunsTheClosePathAndEndsTheChildren) {
  const DWORD pid = program_.info.dwProcessId;
  HWND window = main_window_of(pid);
  ASSERT_NE(window, nullptr);
  DWORD_PTR granted = FALSE;
  ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL,
                                30000, &granted),
            0);
  EXPECT_EQ(granted, static_cast<DWORD_PTR>(TRUE));
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 30000,
                      &ignored);
  EXPECT_EQ(wait_exit(program_.info.hProcess, 60000), 0u);
  // Its app server (and any ffmpeg.exe it started) ended with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (node_pid_ != 0 && process_runs(node_pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(node_pid_ != 0 && process_runs(node_pid_)) << "node.exe " << node_pid_;
  // (Wine's own desktop process, explorer.exe, names the first program of the prefix as its
  // parent; it is not the program's.)
  for (auto& [child, name] : children_of(pid))
    if (name == L"node.exe" || name == L"ffmpeg.exe" || name == L"ffprobe.exe")
      ADD_FAILURE() << "left running: " << path_to_text(fs::path(name)) << " " << child;
}

// No call into the engine and no last release of one of its objects off the window thread,
// over the whole run: a command that runs on a worker knows its call by an id only, and the
// event's arguments and deferral stay on the window thread (as they must with the real engine).
TEST_F(WindowsEndToEnd, ThreadRuleOverTheWholeRun) {
  const DoubleRecord record = read_double_record(record_file_);
  ASSERT_NE(record.window_thread, 0u);
  for (const auto& line : record.navigations) std::printf("[ e2e ] navigated: %s\n", line.c_str());
  std::printf(
      "[ e2e ] thread rule: %zu engine calls and %zu last releases checked, %zu off the "
      "window thread\n",
      record.calls, record.releases, record.off_thread_count);
  EXPECT_GT(record.calls, 100u);
  EXPECT_TRUE(record.errors.empty()) << record.errors.front();
  std::string off;
  for (const auto& what : record.off_thread) off += "\n  " + what;
  EXPECT_EQ(record.off_thread_count, 0u) << "off the window thread:" << off;
}

}  // namespace
}  // namespace mervo::testing
