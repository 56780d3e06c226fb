// The file manager commands against a fake file manager service on a private session bus and a
// fake xdg-open first on PATH; both record exactly what they receive.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "main/error_text.h"
#include "main/file_manager.h"
#include "platform/process.h"
#include "project_test_util.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

std::string read_line(platform::Process& process) {
  std::string line;
  char c = 0;
  while (true) {
    auto n = process.read(platform::Pipe::out, std::span(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A message bus of the test's own: no service on it but what the test starts, and no service
// that the bus could start by itself.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    fs::create_directories(dir);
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
    if (!p) throw std::runtime_error(p.error());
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
  FakeFileManager(const PrivateBus& bus, fs::path record, bool failing = false)
      : record_(std::move(record)) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {MERVO_SOURCE_DIR "/tests/fixtures/fake_file_manager.py", record_.string()};
    if (failing) spec.args.push_back("fail");
    spec.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
    spec.stdout_spec = platform::StdioSpec::pipe();
    auto p = platform::spawn(spec);
    if (!p) throw std::runtime_error(p.error());
    service_ = std::move(*p);
    ready = read_line(*service_) == "ready";
  }
  ~FakeFileManager() {
    (void)service_->kill();
    (void)service_->wait();
  }
  // One call: the method and the paths of the URIs it received.
  struct Call {
    std::string method;
    std::vector<std::string> paths;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::istringstream lines(read_file(record_));
    for (std::string line; std::getline(lines, line);) {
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
  fs::path record_;
  std::unique_ptr<platform::Process> service_;
};

// A fake xdg-open first on PATH: each run leaves one file holding its arguments, NUL-separated.
class FakeXdgOpen {
 public:
  explicit FakeXdgOpen(const fs::path& dir)
      : calls_dir_(dir / "calls"), path_("PATH", (dir / "bin").string() + ":" + getenv("PATH")) {
    fs::create_directories(calls_dir_);
    const fs::path script = dir / "bin" / "xdg-open";
    write_file(script, fmt::format("#!/bin/sh\nprintf '%s\\0' \"$@\" > '{0}/'$$.tmp && "
                                   "mv '{0}/'$$.tmp '{0}/'$$.call\n",
                                   calls_dir_.string()));
    fs::permissions(script, fs::perms::owner_all);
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

 private:
  size_t count() const {
    size_t n = 0;
    for (const auto& name : testing::folder_names(calls_dir_)) n += name.ends_with(".call");
    return n;
  }
  fs::path calls_dir_;
  ScopedEnv path_;
};

struct Desk {
  TempDir tmp;
  testing::FakeApp app{tmp.path()};
  ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  fs::path clip = tmp.path() / "home/Downloads/my clip #1.mp4";
  fs::path folder = tmp.path() / "-n folder";
  Desk() {
    write_file(clip, "video");
    fs::create_directories(folder);
  }
};

TEST(FileManager, ServiceShowsFilesSelectedAndOpensFolders) {
  Desk d;
  PrivateBus bus(d.tmp.path() / "bus");
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  FakeFileManager service(bus, d.tmp.path() / "service.jsonl");
  ASSERT_TRUE(service.ready);
  FakeXdgOpen xdg_open(d.tmp.path() / "xdg");
  fs::create_symlink(d.clip, d.tmp.path() / "link.mp4");
  fs::create_directories(d.tmp.path() / "https:");

  const std::pair<std::string, FakeFileManager::Call> cases[] = {
      {d.clip.string(), {"ShowItems", {d.clip.string()}}},
      {(d.tmp.path() / "link.mp4").string(), {"ShowItems", {(d.tmp.path() / "link.mp4").string()}}},
      {d.folder.string(), {"ShowFolders", {d.folder.string()}}},
      {d.folder.string() + "/", {"ShowFolders", {d.folder.string()}}},
      {(d.tmp.path() / "https:").string(), {"ShowFolders", {(d.tmp.path() / "https:").string()}}},
  };
  std::vector<FakeFileManager::Call> expected;
  for (const auto& [path, call] : cases) {
    EXPECT_TRUE(reveal_in_explorer(path)) << path;
    expected.push_back(call);
  }
  // The Downloads folder is created first, then opened.
  fs::remove_all(d.tmp.path() / "home/Downloads");
  EXPECT_TRUE(open_downloads_folder(d.app));
  EXPECT_TRUE(fs::is_directory(d.tmp.path() / "xdg-downloads"));
  expected.push_back({"ShowFolders", {(d.tmp.path() / "xdg-downloads").string()}});

  EXPECT_EQ(service.calls(), expected);
  EXPECT_EQ(xdg_open.wait_for_calls(0).size(), 0u);
}

TEST(FileManager, FallsBackToXdgOpenOfTheFolder) {
  enum class Bus { without_service, service_fails, none };
  for (Bus kind : {Bus::without_service, Bus::service_fails, Bus::none}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Desk d;
    std::optional<PrivateBus> bus;
    std::optional<FakeFileManager> service;
    std::string address = "disabled:";
    if (kind != Bus::none) {
      bus.emplace(d.tmp.path() / "bus");
      address = bus->address;
    }
    if (kind == Bus::service_fails) {
      service.emplace(*bus, d.tmp.path() / "service.jsonl", true);
      ASSERT_TRUE(service->ready);
    }
    ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", address);
    FakeXdgOpen xdg_open(d.tmp.path() / "xdg");

    // A file: its folder is opened (xdg-open would run the file itself); a folder: the folder.
    EXPECT_TRUE(reveal_in_explorer(d.clip.string()));
    auto first = xdg_open.wait_for_calls(1);
    EXPECT_TRUE(reveal_in_explorer(d.folder.string()));
    auto both = xdg_open.wait_for_calls(2);
    ASSERT_EQ(both.size(), 2u);
    std::erase(both, first.at(0));
    EXPECT_EQ(first.at(0), std::vector<std::string>{d.clip.parent_path().string()});
    EXPECT_EQ(both, std::vector<std::vector<std::string>>{{d.folder.string()}});
  }
}

TEST(FileManager, NothingIsStartedForPathsThatDoNotExist) {
  Desk d;
  PrivateBus bus(d.tmp.path() / "bus");
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  FakeFileManager service(bus, d.tmp.path() / "service.jsonl");
  ASSERT_TRUE(service.ready);
  const std::pair<std::string, int> cases[] = {
      {"", ENOENT},
      {(d.tmp.path() / "missing.mp4").string(), ENOENT},
      {"--help", ENOENT},
      {"-n", ENOENT},
      {"https://example.com/x", ENOENT},
      {"file:///etc", ENOENT},
      {d.clip.string() + "/", ENOTDIR},
      {d.clip.string() + std::string("\0/x", 3), EINVAL},
  };
  for (const auto& [path, error] : cases) {
    auto refused = reveal_in_explorer(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), system_error_text(error)) << path;
  }
  EXPECT_EQ(service.calls(), std::vector<FakeFileManager::Call>{});
}

TEST(FileManager, FailureToStartIsTheSystemText) {
  Desk d;
  PrivateBus bus(d.tmp.path() / "bus");
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  fs::create_directories(d.tmp.path() / "empty");
  ScopedEnv path("PATH", (d.tmp.path() / "empty").string());
  EXPECT_EQ(reveal_in_explorer(d.folder.string()), std::unexpected(system_error_text(ENOENT)));
  EXPECT_EQ(open_downloads_folder(d.app), std::unexpected(system_error_text(ENOENT)));
}

TEST(FileManagerCommands, ReachTheHandlersThroughTheTable) {
  Desk d;
  PrivateBus bus(d.tmp.path() / "bus");
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  FakeFileManager service(bus, d.tmp.path() / "service.jsonl");
  ASSERT_TRUE(service.ready);
  auto revealed = testing::dispatch(d.app, "reveal_in_explorer",
                                    nlohmann::json{{"path", d.clip.string()}}.dump());
  EXPECT_EQ(revealed.body, "null");
  auto opened = testing::dispatch(d.app, "open_downloads_folder", "{}");
  EXPECT_EQ(opened.body, "null");
  EXPECT_EQ(service.calls(),
            (std::vector<FakeFileManager::Call>{{"ShowItems", {d.clip.string()}},
                                                {"ShowFolders", {d.clip.parent_path().string()}}}));
}

}  // namespace
}  // namespace mervo
