// The test's side of the engine double (engine_double.h): its record file and its control
// connection. Header-only, for the Windows end-to-end test.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mervo::testing {

// What the double's record file says so far.
struct DoubleRecord {
  unsigned long window_thread = 0;
  int control_port = 0;
  size_t calls = 0;
  size_t releases = 0;
  // "what (thread)" of each call and last release off the window thread, once each.
  std::set<std::string> off_thread;
  size_t off_thread_count = 0;
  std::vector<std::string> errors;
  std::vector<std::string> navigations;  // "<status> <url>", in order
};

inline DoubleRecord read_double_record(const std::filesystem::path& file) {
  DoubleRecord record;
  std::ifstream in(file);
  std::string line;
  // A line is read only once its newline is there: the double may be writing it right now.
  while (std::getline(in, line) && !in.eof()) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "window-thread") {
      words >> record.window_thread;
    } else if (kind == "control-port") {
      words >> record.control_port;
    } else if (kind == "call" || kind == "release") {
      unsigned long thread = 0;
      std::string what;
      words >> thread >> what;
      (kind == "call" ? record.calls : record.releases)++;
      // Calls before the environment exists (the runtime's version) come before the window
      // thread is known; they are the same thread in the program.
      if (record.window_thread != 0 && thread != record.window_thread) {
        ++record.off_thread_count;
        record.off_thread.insert(kind + " " + what + " (thread " + std::to_string(thread) + ")");
      }
    } else if (kind == "navigation") {
      record.navigations.push_back(line.substr(kind.size() + 1));
    } else if (kind == "error") {
      record.errors.push_back(line);
    }
  }
  return record;
}

// One line of JSON each way over a loopback connection.
class DoubleControl {
 public:
  DoubleControl() = default;
  DoubleControl(const DoubleControl&) = delete;
  DoubleControl& operator=(const DoubleControl&) = delete;
  ~DoubleControl() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }

  bool connect_to(int port) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // No answer waits for ever: the longest operation (a result) waits at most its own
    // timeout_ms, which the tests keep below this.
    DWORD timeout_ms = 300000;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof timeout_ms);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return socket_ != INVALID_SOCKET &&
           connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  nlohmann::json ask(const nlohmann::json& request) {
    const std::string text = request.dump() + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      const int n = send(socket_, text.data() + sent, static_cast<int>(text.size() - sent), 0);
      if (n <= 0) return {{"error", "the control connection is gone"}};
      sent += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      char buffer[65536];
      const int got = recv(socket_, buffer, sizeof buffer, 0);
      if (got <= 0) return {{"error", "the control connection is gone"}};
      pending_.append(buffer, got);
    }
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return nlohmann::json::parse(line, nullptr, false);
  }

  // Starts an operation that has a result and waits for it.
  nlohmann::json ask_and_wait(const nlohmann::json& request, unsigned timeout_ms = 120000) {
    const nlohmann::json started = ask(request);
    if (!started.contains("id")) return started;
    return ask({{"op", "result"}, {"id", started["id"]}, {"timeout_ms", timeout_ms}});
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::string pending_;
};

inline std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    const size_t at = alphabet.find(c);
    if (at == std::string::npos) continue;
    v = (v << 6) | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

inline std::string base64_encode(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace mervo::testing
