// Node.js scripts as real servers in tests: start one, read what it prints, find a free port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"

namespace mervo::testing {

inline std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(MERVO_SOURCE_DIR) / "tests" / "fixtures" / name;
}

// A copy of the built program `built_exe` in `dir`/app beside desktop resources of the test's
// own: the build's node and the fixture `server_fixture` as the app server
// (desktop-resources/standalone/server.js). Gives the copy's path.
inline std::filesystem::path product_with_app_server(const std::filesystem::path& built_exe,
                                                     const std::filesystem::path& dir,
                                                     std::string_view server_fixture) {
  namespace fs = std::filesystem;
  const fs::path app = dir / "app";
  const fs::path resources = app / "desktop-resources";
  fs::create_directories(resources / "standalone");
  fs::copy_file(built_exe, app / built_exe.filename());
  fs::create_symlink(built_exe.parent_path() / "desktop-resources" / "node", resources / "node");
  fs::copy_file(fixture_path(server_fixture), resources / "standalone" / "server.js");
  return app / built_exe.filename();
}

// Starts `node script args...` with a piped standard output and no console.
inline std::unique_ptr<platform::Process> start_node(
    const std::filesystem::path& script, std::vector<std::string> args = {},
    std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessSpec spec;
  spec.program = "node";
  spec.args = {script.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.stdout_spec = platform::StdioSpec::pipe();
  spec.end_with_parent = true;
  auto process = platform::spawn(spec);
  EXPECT_TRUE(process) << process.error().message;
  return process ? std::move(*process) : nullptr;
}

// The next line the process writes to its standard output (without the line feed).
inline std::string read_line(platform::Process& process) {
  std::string line;
  char c;
  for (;;) {
    auto n = process.read(platform::Pipe::out, std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A port that nothing listens on at the moment.
inline uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Whether a process id is still a live process (a zombie counts as ended).
inline bool process_alive(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// The live child processes of `parent` whose program is named `name`, or all of them when `name`
// is empty (a zombie has ended).
inline std::vector<int64_t> live_children(int64_t parent, std::string_view name = {}) {
  std::vector<int64_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size())
      continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int64_t parent_id = 0;
    rest >> state >> parent_id;
    if (parent_id == parent && (name.empty() || text.substr(open + 1, close - open - 1) == name) &&
        state != "Z" && state != "X")
      found.push_back(std::stoll(text.substr(0, open)));
  }
  return found;
}

// Waits up to `limit` for `done()`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The exit status of `process` once it has ended, or nothing when it still runs after `limit`.
inline std::optional<platform::ExitStatus> exit_within(platform::Process& process,
                                                       std::chrono::milliseconds limit) {
  std::optional<platform::ExitStatus> status;
  eventually(
      [&] {
        auto s = process.try_wait();
        if (s && *s) status = *s;
        return status.has_value();
      },
      limit);
  return status;
}

}  // namespace mervo::testing
