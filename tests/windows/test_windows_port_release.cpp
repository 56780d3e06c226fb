// The port release of the Windows layer: the listeners found in the system's TCP tables, the
// check that a listener runs this installation's app server runtime (the only kind the release
// ends), and the release itself (real Windows: Wine's TCP tables name no owning process).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/port_listeners.h"
#include "platform/process.h"
#include "platform/windows/port_release_windows.h"
#include "platform/windows/windows_text.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

// A child of this test listens on a loopback port.
struct Listener {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};

Listener start_listener(const std::filesystem::path& program = testing::child_program()) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = {"listen"};
  spec.stdout_spec = StdioSpec::pipe();
  spec.stderr_spec = StdioSpec::null();
  auto process = spawn(spec);
  EXPECT_TRUE(process) << process.error().message;
  if (!process) return {};
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = (*process)->read(Pipe::out, std::span(&c, 1));
    if (!n || *n == 0) break;
    line.push_back(c);
  }
  Listener listener{std::move(*process), 0};
  if (!line.empty()) listener.port = static_cast<uint16_t>(std::stoul(line));
  return listener;
}

TEST(WindowsPortRelease, ListenersOfTheUserAreFound) {
  auto listener = start_listener();
  ASSERT_NE(listener.port, 0);
  const auto found = loopback_port_listeners(listener.port);
  if (testing::under_wine() && found.empty()) {
    (void)listener.process->kill();
    GTEST_SKIP() << "Wine's TCP table names no owning process of a listener";
  }
  EXPECT_EQ(found, std::vector<int64_t>{listener.process->id()});
  (void)listener.process->kill();
  (void)listener.process->wait();
}

// Which listener the release may end: one whose program is the given runtime file, under any
// spelling of its path; never a program of another name or folder, even one of the same bytes.
TEST(WindowsPortRelease, OnlyTheServerRuntimeIsTheAppServer) {
  testing::TempFolder folder;
  const std::filesystem::path node = folder.path() / "desktop-resources" / "node.exe";
  std::filesystem::create_directories(node.parent_path());
  std::filesystem::copy_file(testing::child_program(), node);
  auto server = start_listener(node);
  auto other = start_listener();
  ASSERT_NE(server.port, 0);
  ASSERT_NE(other.port, 0);
  std::wstring upper = node.wstring();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  struct Case {
    const char* name;
    int64_t pid;
    std::filesystem::path runtime;
    bool is_server;
  };
  const Case cases[] = {
      {"the runtime itself", server.process->id(), node, true},
      {"the runtime, other letter case", server.process->id(), upper, true},
      {"the runtime, a path through ..", server.process->id(),
       node.parent_path() / ".." / "desktop-resources" / "node.exe", true},
      {"another program", other.process->id(), node, false},
      {"another copy of the same bytes", server.process->id(), testing::child_program(), false},
      {"no runtime given", server.process->id(), {}, false},
      {"no such process", 0, node, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows::runs_server_runtime(c.pid, c.runtime), c.is_server);
  }
  EXPECT_TRUE(std::filesystem::equivalent(windows::process_program(server.process->id()), node));
  for (auto* listener : {&server, &other}) {
    (void)listener->process->kill();
    (void)listener->process->wait();
  }
}

// The release ends a listener that runs the runtime and leaves any other listener alone.
TEST(WindowsPortRelease, ReleaseEndsOnlyTheAppServer) {
  if (testing::under_wine())
    GTEST_SKIP() << "real Windows only: Wine's TCP table names no owning process of a listener";
  testing::TempFolder folder;
  const std::filesystem::path node = folder.path() / "node.exe";
  std::filesystem::copy_file(testing::child_program(), node);
  auto server = start_listener(node);
  auto other = start_listener();
  ASSERT_NE(server.port, 0);
  ASSERT_NE(other.port, 0);
  end_loopback_port_listeners(other.port, node);
  end_loopback_port_listeners(server.port, node);
  auto status = server.process->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(loopback_port_listeners(server.port).empty());
  EXPECT_EQ(loopback_port_listeners(other.port), std::vector<int64_t>{other.process->id()});
  (void)other.process->kill();
  (void)other.process->wait();
}

}  // namespace
}  // namespace mervo::platform
