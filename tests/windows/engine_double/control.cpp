// The double's control connection: the test sends one JSON object a line and reads one back.
//   {"op":"state"}                          what the engine saw: scripts, executed scripts,
//                                           navigations (with the fetched page), the URLs given
//                                           to Navigate, held registrations, settings, ...
//   {"op":"settle"}                         a task posted to the window thread's queue behind
//                                           what others posted there before -> {"id"}, done
//                                           once the window thread has run it
//   {"op":"request", "uri", "method", "headers":{...}, "body_base64" | "body_file" with
//    "body_offset"/"body_length", "most_per_read", "no_body"}
//                                           a page's call: WebResourceRequested  -> {"id"}
//                                           ("no_body": true, no content stream at all)
//   {"op":"navigate", "url", "user"}        the page goes to a URL (link, location) -> {"id"}
//   {"op":"push_state", "url"}              history.pushState: the source changes, no document
//   {"op":"new_window", "url", "user"}      window.open / target=_blank -> {"id"}
//   {"op":"permission", "uri", "kind"}      a permission request -> {"id"}
//   {"op":"process_failed", "kind"}         a process of the engine died (with the browser
//                                           process, the view and its controller are dead and
//                                           the shell makes new ones from a new environment)
//   {"op":"release_scripts"}                completes the held script registrations (see
//                                           engine_double.h) and holds no more
//   {"op":"result", "id", "timeout_ms"}     the outcome of an id, once there ({"done":false}
//                                           when not yet): a response's status, headers, body
//                                           (base64), a navigation's status, a new window's or
//                                           permission's handling
// Everything but "result" runs on the window thread, as the engine's own events do.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "engine_double.h"

namespace engine_double {
namespace {

using nlohmann::json;

json on_window_thread(json (*op)(const json&), const json& request) {
  auto answer = std::make_shared<json>();
  if (!run_on_window_thread([answer, op, request] { *answer = op(request); }, 30000))
    return {{"error", "the window thread did not take the call within 30 s"}};
  return *answer;
}

json handle(const json& request) {
  const std::string op = request.value("op", "");
  if (op == "state") return on_window_thread([](const json&) { return engine_state(); }, request);
  if (op == "request") return on_window_thread(page_request, request);
  if (op == "navigate") return on_window_thread(page_navigation, request);
  if (op == "push_state") return on_window_thread(page_push_state, request);
  if (op == "new_window") return on_window_thread(page_new_window, request);
  if (op == "permission") return on_window_thread(page_permission, request);
  if (op == "process_failed") return on_window_thread(engine_process_failed, request);
  if (op == "release_scripts") return on_window_thread(release_scripts, request);
  if (op == "settle") {
    const int id = new_result_id();
    post([id] { set_result(id, {{"settled", true}}); });
    return {{"id", id}};
  }
  if (op == "result") {
    json result = wait_result(request.value("id", 0), request.value("timeout_ms", 30000u));
    if (result.is_null()) return {{"done", false}};
    if (result.contains("body")) result["body"] = base64_encode(result["body"].get<std::string>());
    result["done"] = true;
    return result;
  }
  return {{"error", "unknown op " + op}};
}

void serve(SOCKET client) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const int got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    pending.append(buffer, got);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      json answer;
      try {
        answer = handle(json::parse(line));
      } catch (const std::exception& e) {
        answer = {{"error", e.what()}};
      }
      const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      size_t sent = 0;
      while (sent < text.size()) {
        const int n = send(client, text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
  }
}

}  // namespace

void start_control_server() {
  static bool started = false;
  if (started) return;
  started = true;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    record_line("error the control port could not be opened");
    return;
  }
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  record_line("control-port " + std::to_string(ntohs(address.sin_port)));
  std::thread([listener] {
    for (;;) {
      SOCKET client = accept(listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::thread([client] {
        serve(client);
        closesocket(client);
      }).detach();
    }
  }).detach();
}

}  // namespace engine_double
