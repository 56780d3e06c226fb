// The real product killed in the middle of a whole export: the parts that reached the disk were
// in a file without a name, so nothing is left in the Downloads folder, and (on a disk of the
// test's own) the room they took is free again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "node_fixture.h"
#include "project_test_util.h"
#include "small_disk.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuiltExe = MERVO_STUDIO_EXE;

TEST(ExportAtDeath, ShellKilledMidExportLeavesNoFileAndNoSpaceTaken) {
  testing::TempDir tmp;
  // The user's Downloads folder ($HOME/Downloads): a small disk of its own where the test may
  // mount one.
  const fs::path home = tmp.path() / "home";
  const fs::path downloads = home / "Downloads";
  const auto refused = testing::mount_small_disk(downloads, 512ull << 20);
  if (refused) fs::create_directories(downloads);
  const uint64_t before = testing::used_bytes(downloads);

  const fs::path app = tmp.path() / "app";
  const fs::path resources = app / "desktop-resources";
  fs::create_directories(resources / "standalone");
  fs::copy_file(kBuiltExe, app / "mervo-studio");
  fs::create_symlink(kBuiltExe.parent_path() / "desktop-resources" / "node", resources / "node");
  fs::copy_file(testing::fixture_path("export_page_server.js"),
                resources / "standalone" / "server.js");
  platform::ProcessSpec spec;
  spec.program = app / "mervo-studio";
  spec.env = {{"HOME", home.string()},
              {"XDG_DATA_HOME", (tmp.path() / "data").string()},
              {"MERVO_TEST_EXPORT_MIB", "256"}};
  spec.stdout_spec = platform::StdioSpec::null();
  spec.stderr_spec = platform::StdioSpec::null();
  spec.end_with_parent = true;
  auto product = platform::spawn(spec);
  ASSERT_TRUE(product) << product.error();
  const auto pid = static_cast<pid_t>((*product)->id());

  // Killed once several parts are on the disk, in the shell's unnamed file.
  uint64_t staged = 0;
  const bool exporting = testing::eventually(
      [&] {
        for (const auto& file : testing::unnamed_files_in(downloads, pid))
          staged = std::max(staged, file.size);
        return staged >= (8u << 20);
      },
      120s);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)(*product)->wait();
  ASSERT_TRUE(exporting) << "the page's export did not reach the disk; server log: "
                         << testing::read_file(tmp.path() / "data" / "com.mervo.studio" /
                                               "server.log");
  EXPECT_LT(staged, 256u << 20) << "the export had finished before the kill";

  EXPECT_TRUE(testing::folder_names(downloads).empty());
  if (refused) {
    std::cout << "no disk of its own (" << *refused << "): the space is not checked\n";
    return;
  }
  EXPECT_TRUE(testing::eventually([&] { return testing::used_bytes(downloads) <= before; }, 10s))
      << testing::used_bytes(downloads) - before << " bytes still taken";
}

}  // namespace
}  // namespace mervo
