// Stand-ins for the desktop's file manager in tests: a message bus of the test's own, the fake
// org.freedesktop.FileManager1 service on it (tests/fixtures/fake_file_manager.py), and a fake
// xdg-open first on PATH; the fakes record exactly what they receive.
#pragma once

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "node_fixture.h"
#include "platform/process.h"
#include "project_test_util.h"
#include "test_support.h"

namespace mervo::testing {

namespace fm_fs = std::filesystem;

// Runs the window thread's main loop (GLib's default context, run by this thread) until
// `done()`, at most for 30 s.
template <class F>
bool run_main_loop_until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// One turn of the window thread's main loop, without waiting: what a test that waits for an
// answer does meanwhile (CallOptions::serve).
inline void iterate_main_loop() {
  g_main_context_iteration(nullptr, FALSE);
}

// A message bus of the test's own: no service on it but what the test starts, and no service
// that the bus could start by itself.
class PrivateBus {
 public:
  explicit PrivateBus(const fm_fs::path& dir) {
    fm_fs::create_directories(dir);
    write_file(dir / "bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                             dir.string()));
    platform::ProcessSpec spec;
    spec.program = "dbus-daemon";
    spec.args = {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"};
    spec.stdout_spec = platform::StdioSpec::pipe();
    spec.stderr_spec =
        platform::StdioSpec::null();  // it complains that it cannot raise its fd limit
    auto p = platform::spawn(spec);
    if (!p) throw std::runtime_error(p.error().message);
    daemon_ = std::move(*p);
    address = read_line(*daemon_);
  }
  ~PrivateBus() {
    (void)daemon_->kill();
    (void)daemon_->wait();
  }
  std::string address;

 private:
  std::unique_ptr<platform::Process> daemon_;
};

// The fake org.freedesktop.FileManager1 service (tests/fixtures/fake_file_manager.py).
class FakeFileManager {
 public:
  enum class Mode { answers, fails, silent };
  FakeFileManager(const PrivateBus& bus, fm_fs::path record, Mode mode = Mode::answers)
      : record_(std::move(record)) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {MERVO_SOURCE_DIR "/tests/fixtures/fake_file_manager.py", record_.string()};
    if (mode == Mode::fails) spec.args.push_back("fail");
    if (mode == Mode::silent) spec.args.push_back("silent");
    spec.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
    spec.stdout_spec = platform::StdioSpec::pipe();
    auto p = platform::spawn(spec);
    if (!p) throw std::runtime_error(p.error().message);
    service_ = std::move(*p);
    ready = read_line(*service_) == "ready";
  }
  ~FakeFileManager() { end(); }
  // Ends the service (calls it has not answered are then answered by the bus with an error).
  void end() {
    if (!service_) return;
    (void)service_->kill();
    (void)service_->wait();
    service_.reset();
  }
  // One call: the method and the paths of the URIs it received.
  struct Call {
    std::string method;
    std::vector<std::string> paths;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::istringstream lines(fm_fs::exists(record_) ? read_file(record_) : "");
    // A call counts once its line is whole: the service may be writing it right now.
    for (std::string line; std::getline(lines, line) && !lines.eof();) {
      auto j = nlohmann::json::parse(line);
      Call call{j["method"], j["paths"]};
      for (const auto& uri : j["uris"])
        EXPECT_TRUE(uri.get<std::string>().starts_with("file:///")) << uri;
      out.push_back(std::move(call));
    }
    return out;
  }
  bool ready = false;

 private:
  fm_fs::path record_;
  std::unique_ptr<platform::Process> service_;
};

// A fake xdg-open first on PATH: each run leaves one file holding its arguments, NUL-separated.
class FakeXdgOpen {
 public:
  explicit FakeXdgOpen(const fm_fs::path& dir)
      : calls_dir_(dir / "calls"), path_("PATH", (dir / "bin").string() + ":" + getenv("PATH")) {
    fm_fs::create_directories(calls_dir_);
    const fm_fs::path script = dir / "bin" / "xdg-open";
    write_file(script, fmt::format("#!/bin/sh\nprintf '%s\\0' \"$@\" > '{0}/'$$.tmp && "
                                   "mv '{0}/'$$.tmp '{0}/'$$.call\n",
                                   calls_dir_.string()));
    fm_fs::permissions(script, fm_fs::perms::owner_all);
  }
  // Waits (bounded) until `n` runs have finished, and gives the argument lists of all runs.
  std::vector<std::vector<std::string>> wait_for_calls(size_t n) const {
    for (int i = 0; i < 1000 && count() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::vector<std::string>> out;
    for (const auto& name : testing::folder_names(calls_dir_)) {
      if (!name.ends_with(".call")) continue;
      std::string text = read_file(calls_dir_ / name);
      std::vector<std::string> args;
      for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
           start = end + 1)
        args.push_back(text.substr(start, end - start));
      out.push_back(std::move(args));
    }
    return out;
  }

  // Waits (bounded) until no xdg-open started by this process runs any more, and gives the
  // number of runs.
  size_t runs_after_all_ended() const {
    std::ignore = eventually([] { return live_children(::getpid(), "xdg-open").empty(); });
    return count();
  }

 private:
  size_t count() const {
    size_t n = 0;
    for (const auto& name : testing::folder_names(calls_dir_)) n += name.ends_with(".call");
    return n;
  }
  fm_fs::path calls_dir_;
  ScopedEnv path_;
};

}  // namespace mervo::testing
